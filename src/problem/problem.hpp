#pragma once
// Problem bodies (application/problem+json) for every error the server
// produces itself before a response stream has started.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace zentu::problem {

// The one documentation URI of the product's error catalogue.
inline constexpr std::string_view kProblemTypeUri = "https://docs.zentu.dev/errors";

struct ProblemDetails {
  std::string type;
  std::string title;
  std::uint16_t status = 0;
  std::string detail;

  // {"type":..,"title":..,"status":N,"detail":..} in that order, compact.
  std::string to_json() const;
};

http::Response problem_response(std::uint16_t status, std::string_view title, std::string_view detail);

}  // namespace zentu::problem
