/*
 * Tells a client where the control listener is and which token to present, using the environment
 * first. Nothing is cached, so a changed variable or token file takes effect on the next call.
 */
#include "config/control_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/unicode.hpp"

namespace zentu::config {

std::string control_address() {
  std::string addr = "127.0.0.1:9090";
  if (const char* v = std::getenv("ZENTU_METRICS_ADDR")) addr = v;
  if (!addr.empty() && addr.front() == ':') addr = "127.0.0.1" + addr;
  return addr;
}

std::string control_base_url() { return "http://" + control_address(); }

std::optional<std::string> control_client_token(const std::string& state_dir) {
  if (const char* v = std::getenv("ZENTU_CONTROL_TOKEN"); v && !util::unicode::is_blank(v)) return std::string(v);
  std::ifstream in(std::filesystem::path(state_dir) / "control.token", std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view t = util::unicode::trim(content);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace zentu::config
