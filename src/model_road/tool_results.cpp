// The tool results a request carries (with the calls they answer) go to the
// tool-result cache, in either wire form; a result of a writing tool
// invalidates what was cached for its path instead.

#include <map>
#include <utility>

#include "cache/tool.hpp"
#include "json/json.hpp"
#include "model_road/stages.hpp"
#include "telemetry/log.hpp"

namespace zentu::model_road {

namespace {

// The pointer looks into `v`, so it is valid only while `v` lives unchanged. A non-object, an
// absent member and a member of another type all give null, which lets callers handle malformed
// input and missing input alike.
const std::string* string_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool typed(const json::Value& v, std::string_view type) {
  const std::string* t = string_member(v, "type");
  return t && *t == type;
}

}  // namespace

// Works in two passes: the calls are gathered by id first and the results looked up afterwards, so
// a result finds its call wherever the two stand in the list. The return value counts stored
// results; invalidations and skipped results do not add to it.
std::uint64_t populate_tool_cache(const std::vector<models::unified::UnifiedMessage>& messages,
                                  cache::tool::ToolCache& tool_cache, std::string_view scope_key) {
  if (!tool_cache.enabled()) return 0;
  // The calls of both wire forms: chat-form `tool_calls`, and tool_use
  // blocks in an assistant turn's content.
  std::map<std::string, std::pair<std::string, std::string>> calls;
  for (const auto& m : messages) {
    if (m.role != "assistant") continue;
    if (m.tool_calls && m.tool_calls->is_array()) {
      for (const auto& call : *m.tool_calls) {
        const std::string* id = string_member(call, "id");
        if (!id || id->empty()) continue;
        std::string name = "unknown";
        std::string args;
        // A non-null id has already shown that `call` is an object. Without a usable function name
        // the call stays under "unknown" but keeps its id, so its result is still matched.
        auto fn = call.find("function");
        if (fn != call.end() && fn->is_object()) {
          if (const std::string* n = string_member(*fn, "name")) name = *n;
          auto a = fn->find("arguments");
          // Chat-form arguments normally arrive as a string of JSON and are kept byte for byte;
          // any other value is written compactly, so `args` is text in both cases.
          if (a != fn->end()) args = a->is_string() ? a->get<std::string>() : json::to_compact(*a);
        }
        // Assignment, not insertion: when an id occurs twice, the later call replaces the earlier
        // one.
        calls[*id] = {std::move(name), std::move(args)};
      }
    }
    if (m.content.is_array()) {
      for (const auto& block : m.content) {
        const std::string* id = string_member(block, "id");
        if (!typed(block, "tool_use") || !id || id->empty()) continue;
        const std::string* name = string_member(block, "name");
        auto input = block.find("input");
        calls[*id] = {name ? *name : "unknown", input != block.end() ? json::to_compact(*input) : std::string()};
      }
    }
  }
  std::uint64_t count = 0;
  auto record = [&](const std::string& id, const std::string& text) {
    // Comes before the write check, so an empty result of a writing tool invalidates nothing
    // either.
    if (text.empty()) return;
    auto it = calls.find(id);
    if (it == calls.end()) {
      // With no call to supply a name and arguments, the result's own id takes the place of the
      // arguments.
      tool_cache.put_with_hints(scope_key, "unknown_tool", id, text, std::nullopt);
      ++count;
      return;
    }
    const auto& [name, args] = it->second;
    if (cache::tool::ToolCategory::is_write(name)) {
      auto parsed = json::parse(args);
      // Only a top-level string `path` triggers invalidation. For example {"path":"a.txt"}
      // invalidates a.txt, while arguments that do not parse or lack that member invalidate
      // nothing; in both cases the result itself is not stored.
      if (parsed && parsed->is_object()) {
        if (const std::string* path = string_member(*parsed, "path")) tool_cache.invalidate_by_path(*path);
      }
      return;
    }
    tool_cache.put_with_hints(scope_key, name, args, text, std::nullopt);
    ++count;
  };
  // The results of both forms: "tool" messages, and tool_result blocks in a
  // user turn's content.
  for (const auto& m : messages) {
    if (m.role == "tool") {
      // A missing id becomes "", which is never a key of `calls` because empty ids were skipped
      // above, so such a result is stored under "unknown_tool".
      record(m.tool_call_id.value_or(""), models::unified::content_text(m.content));
    } else if (m.role == "user" && m.content.is_array()) {
      for (const auto& block : m.content) {
        if (!typed(block, "tool_result")) continue;
        const std::string* id = string_member(block, "tool_use_id");
        auto content = block.find("content");
        record(id ? *id : std::string(),
               content != block.end() ? models::unified::content_text(*content) : std::string());
      }
    }
  }
  return count;
}

// Gives proceed() on both paths, so a request continues whether or not a cache is configured or
// anything was stored.
Verdict record_tool_results(ModelCall& call) {
  const RoadState& st = *call.state;
  if (!st.tool_cache) return proceed();
  if (auto n = populate_tool_cache(call.working.messages, *st.tool_cache, call.scope_key); n > 0)
    ZLOG_DEBUG(kTarget, "tool cache: stored " + std::to_string(n) + " result(s)", {"count", n},
               {"scope", call.scope_key});
  return proceed();
}

}  // namespace zentu::model_road
