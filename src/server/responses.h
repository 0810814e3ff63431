#pragma once
// The proxy's own JSON and plain-text responses, built here and nowhere else:
// the routes' documents, the chat route's refusals and the chat roads' relayed
// bodies. Their headers start with the content type; whoever adds more after
// it finds room for a few.

#include <string>

#include "json/json_value.h"
#include "platform/http/server/http_server.h"

namespace tollmark {

// `body` under "content-type" "application/json", as it is.
http::Response json_response(unsigned status, std::string body);
// A 200 with the compact document.
http::Response json_response(const JsonValue& document);
// `text` under "content-type" "text/plain; charset=utf-8".
http::Response plain_text_response(unsigned status, std::string text);

}  // namespace tollmark
