// The chat form's messages in a cache-friendly order, so that equal prompt
// prefixes reach the upstream (and its prompt cache) as equal bytes.

#include "optimizer/cache_matrix.hpp"
#include "model_road/stages.hpp"

namespace zentu::model_road {

Verdict reorder_chat_messages(ModelCall& call) {
  if (auto* chat = std::get_if<models::openai::ChatCompletionRequest>(&call.wire))
    optimizer::enforce_cache_matrix(*chat);
  return proceed();
}

}  // namespace zentu::model_road
