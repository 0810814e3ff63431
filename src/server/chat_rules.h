#pragma once
// The rules that the chat roads share. Only the part that the streaming road
// needs is here for now; the non-streaming road's file replaces this one.

#include <string>

#include "platform/http_client.h"
#include "platform/http_types.h"

namespace tollmark {

// The error's own text, then " → " and the text of each cause in turn. For log
// lines only: answers carry the error's own text.
std::string error_chain(const http::HttpClientError& error);

// The headers of an answer that are copied onto the client's response: every
// value of a rate-limit header whose value is tabs and printable ASCII, in the
// order of the answer.
http::Headers rate_limit_headers(const http::Headers& answer_headers);

}  // namespace tollmark
