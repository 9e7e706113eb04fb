/*
 * Decides whether a client's request goes further or is answered here. admit runs the governance
 * gates first and looks in the list cache last, so a cached reply is given only to a request the
 * gates let through. It returns true to leave the request to its caller, and false once the
 * request is dealt with, by a refusal or a cached reply. settle_list_reply fills the cache that
 * later calls of admit read.
 */
#include "mcp/relay.hpp"

namespace zentu::mcp::wrap {

// Missing params and a message that is no object both give null, so a request without params has
// the same cache key as one with null params.
json::Value params_of(const json::Value& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("params");
  return it != message.end() ? *it : json::Value();
}

std::string tool_name_of(const json::Value& params) {
  if (params.is_object()) {
    auto it = params.find("name");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

// The result is null for other notifications and must be tested before it is turned into a
// string_view.
const char* list_changed_method(std::string_view notification) {
  if (notification == "notifications/tools/list_changed") return "tools/list";
  if (notification == "notifications/prompts/list_changed") return "prompts/list";
  if (notification == "notifications/resources/list_changed") return "resources/list";
  return nullptr;
}

// Strings handed to an awaited call are named first: GCC 12 can destroy a
// temporary of a full-expression that holds a co_await twice.
Task<void> refuse(ClientOutput& out, const std::optional<json::Value>& id, const Refusal& refusal) {
  // A message without an id is a notification, which JSON-RPC leaves unanswered.
  if (!id) co_return;
  const std::string reply = rpc_error(*id, refusal.code, refusal.message);
  co_await write_line(out, reply);
}

Task<void> answer_unreadable(ClientOutput& out, std::string_view line, std::string_view error) {
  auto id = plain_id(line);
  if (!id) co_return;
  const std::string reply = rpc_error(*id, kParseErrorCode, "[ZENTU] parse error: " + std::string(error));
  co_await write_line(out, reply);
}

std::string line_too_long() { return "line longer than " + std::to_string(LineReader::kMaxLine) + " bytes"; }

Task<bool> admit(Governance& g, ClientOutput& out, const RpcMessage& msg, std::string_view method,
                 const json::Value& params, std::optional<ApprovalQuestion>* deferred) {
  if (auto refused = g.gate_request(method)) {
    co_await refuse(out, msg.id, *refused);
    co_return false;
  }
  if (method == "tools/call") {
    // The task is named before it is awaited, for the same reason as the strings above.
    auto gate = g.gate_tool_call(msg.value, deferred);
    auto refused = co_await std::move(gate);
    if (refused) {
      co_await refuse(out, msg.id, *refused);
      co_return false;
    }
    co_return true;
  }
  if (auto refused = g.gate_resource_or_prompt(method, params)) {
    co_await refuse(out, msg.id, *refused);
    co_return false;
  }
  if (is_cacheable_method(method)) {
    if (auto hit = g.list_cache.get(g.session(), method, params)) {
      // The stored reply carries the id of the request that fetched it: stored under 3 and asked
      // for by 7, it must go out as 7. The hit is a copy, so the cached entry keeps its own id.
      if (msg.id) (*hit)["id"] = *msg.id;
      // The cache holds the list from before this step, so each hit goes through it again.
      if (method == "tools/list") g.process_tools_list_response(*hit);
      const std::string reply = json::to_compact(*hit);
      co_await write_line(out, reply);
      co_return false;
    }
  }
  co_return true;
}

void settle_list_reply(Governance& g, std::string_view method, const json::Value& params, json::Value& reply) {
  // Stored first, because the next call gets the reply by reference and may change it.
  g.list_cache.put(g.session(), method, params, reply);
  if (method == "tools/list") g.process_tools_list_response(reply);
}

}  // namespace zentu::mcp::wrap
