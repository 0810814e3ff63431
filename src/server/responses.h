#pragma once
// The proxy's own JSON and plain-text responses, built here and nowhere else:
// the routes' documents, the chat route's refusals and the chat roads' replies
// of one body. Their headers start with the content type; whoever adds more
// after it finds room for a few.

#include <string>

#include "error/proxy_error.h"
#include "json/json_value.h"
#include "platform/http/server/http_server.h"
#include "platform/result.h"

namespace tollmark {

// What the chat route's handler and its roads give back for the client: the
// reply itself, or the error that becomes one.
using Reply = Result<http::Response, ProxyError>;

// The reply, or the error's JSON response with its status.
http::Response into_response(Reply reply);

// `body` under "content-type" "application/json", as it is.
http::Response json_response(unsigned status, std::string body);
// A 200 with the compact document.
http::Response json_response(const JsonValue& document);
// `text` under "content-type" "text/plain; charset=utf-8".
http::Response plain_text_response(unsigned status, std::string text);

}  // namespace tollmark
