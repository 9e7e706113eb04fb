/*
 * Picks a handler by scanning the routes in registration order and runs it. Matching yields either
 * a pointer to a stored handler with its body limit, or a ready 404 or 405 answer. Dispatch
 * applies the limit to a body already in memory and then calls the handler. A match points into
 * the router, so the router must outlive it and gain no routes while it is in use.
 */
#include "http/router.hpp"

#include <exception>

#include "telemetry/log.hpp"

namespace zentu::http {

Router& Router::route(std::string_view method, std::string path, Handler handler, BodyLimit limit) {
  routes_.push_back(Route{std::string(method), std::move(path), std::move(handler), limit});
  return *this;
}

Router& Router::fallback(Handler handler, BodyLimit limit) {
  fallback_ = std::move(handler);
  fallback_limit_ = limit;
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const Route* get_route = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    // Exact matches return at once, so the first of two identical registrations wins. GET is only
    // remembered, which lets an explicit HEAD route registered later still take precedence.
    if (r.path != path) continue;
    path_known = true;
    if (r.method == method) {
      m.handler = &r.handler;
      m.limit = r.limit;
      return m;
    }
    if (r.method == "GET" && !get_route) get_route = &r;
  }
  if (method == "HEAD" && get_route) {
    m.handler = &get_route->handler;
    m.limit = get_route->limit;
    m.head_as_get = true;
    return m;
  }
  if (path_known) {
    // Every method of the path, once, in registration order; GET brings HEAD.
    std::vector<std::string_view> allowed;
    // Skips names already listed: POST, GET and a second POST give "POST, GET, HEAD".
    auto add = [&](std::string_view name) {
      for (auto a : allowed)
        if (a == name) return;
      allowed.push_back(name);
    };
    for (const auto& r : routes_) {
      if (r.path != path) continue;
      add(r.method);
      if (r.method == "GET") add("HEAD");
    }
    std::string allow;
    for (auto a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    Response res(405);
    res.headers.add("allow", std::move(allow));
    m.immediate = std::move(res);
    return m;
  }
  if (fallback_) {
    m.handler = &*fallback_;
    m.limit = fallback_limit_;
    return m;
  }
  m.immediate = Response(404);
  return m;
}

Task<Response> Router::dispatch(Request req) const {
  Match m = match(req.method, req.path());
  // This runs before the handler check, so an oversized body for an unmatched path gets 413 under
  // the default limit, not 404 or 405.
  if (req.body.size() > m.limit.max_bytes) {
    if (m.limit.reject_with_413) co_return payload_too_large();
    // The handler still runs, with the first max_bytes bytes and the error that marks them as
    // incomplete.
    req.body.resize(m.limit.max_bytes);
    req.body_error = "length limit exceeded";
  }
  if (!m.handler) co_return std::move(*m.immediate);
  auto task = (*m.handler)(std::move(req));
  Response res = co_await std::move(task);
  if (m.head_as_get) {
    res.body.clear();
    res.stream.reset();
  }
  co_return res;
}

// Covers exceptions thrown by the call itself as well as those raised while the task is awaited.
Task<Response> call_handler(const Handler& handler, Request req) {
  std::exception_ptr failure;
  try {
    // The call and the co_await stay separate statements: GCC 12 can
    // destroy a temporary of a full-expression that holds a co_await twice.
    auto task = handler(std::move(req));
    Response handled = co_await std::move(task);
    co_return handled;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Rethrown to tell standard exceptions, whose text can be logged, from other types.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    ZLOG_ERROR("zentu_proxy::http", "request handler failed", {"error", e.what()});
  } catch (...) {
    ZLOG_ERROR("zentu_proxy::http", "request handler failed");
  }
  co_return Response(500);
}

Response payload_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

}  // namespace zentu::http
