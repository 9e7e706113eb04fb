#pragma once
// A scripted upstream body, a cache store in a fresh folder, and a runner
// that drains a client-side stream.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/store.hpp"
#include "http/harness.hpp"
#include "http/message.hpp"
#include "util/crypto.hpp"

namespace zentu::proxy::testing {

// Yields the scripted chunks in order; a chunk starting with "!ERR:" is a
// transport error with the rest as its text.
class ScriptedBody final : public http::BodyStream {
 public:
  explicit ScriptedBody(std::vector<std::string> chunks, std::shared_ptr<int> destroyed = nullptr)
      : chunks_(std::move(chunks)), destroyed_(std::move(destroyed)) {}
  ~ScriptedBody() override {
    if (destroyed_) ++*destroyed_;
  }
  http::Task<std::optional<http::StreamChunk>> next() override {
    if (at_ >= chunks_.size()) co_return std::nullopt;
    std::string c = chunks_[at_++];
    if (c.rfind("!ERR:", 0) == 0) co_return http::StreamChunk(util::unexpected(http::StreamError{c.substr(5)}));
    co_return http::StreamChunk(std::move(c));
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
  std::shared_ptr<int> destroyed_;
};

struct Drained {
  std::vector<std::string> items;  // bytes items; an error as "!ERR:" + text
  std::string bytes() const {
    std::string all;
    for (const auto& i : items)
      if (i.rfind("!ERR:", 0) != 0) all += i;
    return all;
  }
};

inline http::Task<Drained> drain(std::unique_ptr<http::BodyStream> s) {
  Drained d;
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    if (item->has_value()) d.items.push_back(item->value());
    else d.items.push_back("!ERR:" + item->error().message);
  }
  co_return d;
}

inline std::string random_suffix() {
  auto b = util::crypto::random_bytes(8);
  return util::crypto::hex_lower(b.data(), b.size());
}

// A file store in its own folder, removed afterwards.
class TempStore {
 public:
  TempStore() {
    dir_ = std::filesystem::temp_directory_path() / ("zentu-proxy-test-" + random_suffix());
    std::filesystem::create_directories(dir_);
    auto s = cache::store::LocalStore::open((dir_ / "cache.db").string(), util::Duration::from_secs(3600), true);
    if (!s) throw std::runtime_error(s.error().to_string());
    store_.emplace(std::move(s).value());
  }
  ~TempStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  cache::store::Store& store() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::optional<cache::store::Store> store_;
};

}  // namespace zentu::proxy::testing
