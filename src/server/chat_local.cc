/*
 * Sends a request unchanged to the local model as one whole-answer service call. On success it
 * logs the elapsed time and passes the model's status and body, of any status, to the client as
 * JSON.
 */
#include "server/chat_local.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "server/log_text.h"
#include "server/responses.h"
#include "server/service_call.h"

namespace tollmark {

using boost::asio::awaitable;

awaitable<Result<http::Response, ProxyError>> call_local_llm(std::shared_ptr<const AppState> state,
                                                             ChatCompletionRequest request) {
  // A reference into `request`, which lives in the coroutine frame and so stays valid across the
  // suspension below.
  const std::string& model = request.model;
  ServiceCall call{CallKind::WholeLocal, &request, nullptr, model,
                   std::chrono::steady_clock::now()};
  auto answer = co_await call_for_whole_answer(*state, call);
  if (!answer) co_return err(std::move(answer).error());
  log::info(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)",
            log_text(model, kLogNameLimit), seconds_since(call.started));
  co_return json_response(answer->status, std::move(answer->body));
}

}  // namespace tollmark
