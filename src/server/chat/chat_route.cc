/*
 * Turns an HTTP body into a chat request and hands it to a road. `chat_route` checks the content
 * type, then the body-size flag, then the JSON parse, and answers each failure in plain text. It
 * then frees the body and awaits `chat_completions`, whose Reply it turns into the response.
 * `chat_completions` counts and logs the request and picks a road in a fixed order: stream, then
 * bypass, then whole. The client's authorization is read once and moved into whichever road runs.
 */
#include "server/chat/chat_route.h"

#include <optional>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/log/log.h"
#include "server/chat/log_text.h"
#include "server/chat/stream_road.h"
#include "server/chat/whole_road.h"
#include "server/responses.h"

namespace tollmark {
namespace {

using boost::asio::awaitable;

// Matches only a value equal to "true" in any letter case: "TRUE" passes, while " true" or "1" do
// not. A value with non-printable bytes never passes.
bool bypass_requested(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "x-tollmark-bypass");
  return value != nullptr && http::is_printable_header_value(*value) && iequals(*value, "true");
}

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "authorization");
  if (value == nullptr || !http::is_printable_header_value(*value)) return std::nullopt;
  return *value;
}

// Example: "Application/Problem+JSON; charset=utf-8" gives the type "Application" and the subtype
// "Problem+JSON", which ends in "+json" and is longer than it, so the result is true. A subtype of
// exactly "+json" is rejected.
bool is_json_content_type(std::string_view content_type) {
  // With no ';', find gives npos and substr keeps the whole value.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_blanks(essence);
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  return subtype.size() > kSuffix.size() &&
         iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

awaitable<std::optional<http::Response>> chat_route(std::shared_ptr<const AppState> state,
                                                    http::Request& request) {
  const std::string* content_type = request.header("content-type");
  // The type is checked before the size, so an oversized body that is not JSON gets 415 rather
  // than 413.
  if (content_type == nullptr || !is_json_content_type(*content_type))
    co_return plain_text_response(415, "Expected request with `Content-Type: application/json`");
  if (request.body_too_large)
    co_return plain_text_response(413, "Failed to buffer the request body: length limit exceeded");

  auto chat = chat_request_from_json(request.body);
  if (!chat) {
    const JsonReadFailure& failure = chat.error();
    // Text that is not JSON at all gets 400; any other failure category, such as valid JSON of the
    // wrong shape, gets 422.
    if (failure.category == JsonReadFailure::Category::Syntax)
      co_return plain_text_response(400,
                                    "Failed to parse the request body as JSON: " + failure.text());
    co_return plain_text_response(
        422, "Failed to deserialize the JSON body into the target type: " + failure.text());
  }
  // The body has been read into the record; its bytes are not needed again.
  std::string().swap(request.body);
  // `request` is borrowed by reference across this await, so the caller must keep it alive until
  // the coroutine ends.
  co_return into_response(
      co_await chat_completions(std::move(state), request.headers, std::move(*chat)));
}

awaitable<Reply> chat_completions(std::shared_ptr<const AppState> state,
                                  const http::Headers& headers, ChatCompletionRequest request) {
  std::optional<std::string> authorization = client_authorization(headers);
  // The count is taken before any road runs, so requests whose upstream call later fails are
  // counted too.
  state->requests_processed().write([](uint64_t& count) { ++count; });
  bool bypass = bypass_requested(headers);
  // An absent "stream" field means a reply of one body.
  bool stream = request.stream.value_or(false);
  // The shown texts are built only for a line that is written: they cost more
  // than the rest of the line's work, and info lines are usually filtered out.
  if (log::enabled(log::Level::Info, kServerTarget)) {
    log::info(kServerTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
              log_text(request.model, kLogNameLimit), request.messages.size(), stream, bypass);
  }

  // Stream is tested before bypass; swapping these tests would send streamed bypass requests to
  // the bypass upstream.
  if (stream) {
    co_return co_await stream_road(std::move(state), std::move(request), std::move(authorization));
  }
  if (bypass) {
    co_return co_await forward_bypass(std::move(state), std::move(request),
                                      std::move(authorization));
  }
  co_return co_await whole_road(std::move(state), std::move(request), std::move(authorization));
}

}  // namespace tollmark
