#pragma once
// Method-and-path routing with a fallback. Paths match exactly (no trailing
// slash variant, no parameters). A path registered for other methods answers
// 405 with an Allow header; HEAD is served by the GET handler without a body;
// an unknown path goes to the fallback, or gets 404 with an empty body.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace zentu::http {

using Handler = std::function<Task<Response>(Request)>;

// Bodies read whole for a handler are capped at this many bytes by default.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

struct BodyLimit {
  std::size_t max_bytes = kDefaultBodyLimit;
  // true: a longer body is refused with 413 before the handler runs.
  // false: the handler runs with Request::body_error set and decides itself.
  bool reject_with_413 = true;
};

class Router {
 public:
  Router& route(std::string_view method, std::string path, Handler handler, BodyLimit limit = {});
  Router& fallback(Handler handler, BodyLimit limit = {});

  // What the server does with a request head.
  struct Match {
    const Handler* handler = nullptr;  // none: answer `immediate`
    BodyLimit limit;
    bool head_as_get = false;           // a HEAD served by GET: drop the body
    std::optional<Response> immediate;  // 404 or 405
  };
  Match match(std::string_view method, std::string_view path) const;

  // Routes one complete request (matching, limit check, handler); the
  // server's own path, also handy without a socket.
  Task<Response> dispatch(Request req) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    BodyLimit limit;
  };
  std::vector<Route> routes_;
  std::optional<Handler> fallback_;
  BodyLimit fallback_limit_;
};

// The plain-text 413 answer for a body over the limit.
Response payload_too_large();

// Runs a handler; an exception it throws is logged and becomes a 500.
Task<Response> call_handler(const Handler& handler, Request req);

}  // namespace zentu::http
