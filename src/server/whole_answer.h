#pragma once
// A non-streamed answer of a chat service, read whole, and the usage it
// reports.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/http_client.h"
#include "platform/http/http_types.h"
#include "platform/result.h"

namespace tollmark {

// A non-streamed answer read whole, or the failure that stopped it: either no
// answer arrived (`sent` false) or its body could not be read.
struct WholeAnswer {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};
struct WholeAnswerFailure {
  bool sent = false;
  http::HttpClientError error;
};
boost::asio::awaitable<Result<WholeAnswer, WholeAnswerFailure>> fetch_whole_answer(
    const http::HttpClient& client, http::ClientRequest request);

struct Usage {
  uint64_t input = 0;   // "usage"."prompt_tokens"
  uint64_t output = 0;  // "usage"."completion_tokens"
};

// The usage that a whole answer body reports; nullopt when the body is not one
// JSON value. A count that is not a non-negative integer without fraction or
// exponent that fits in 64 bits counts 0.
std::optional<Usage> whole_answer_usage(std::string_view body);

}  // namespace tollmark
