#include "server/responses.h"

#include <cstddef>
#include <utility>

#include "json/json_writer.h"

namespace tollmark {
namespace {

// Most responses gain headers after their type before they are written; room
// for eight at once spares the list its growing on the way.
constexpr std::size_t kHeaderRoom = 8;

http::Response typed_response(unsigned status, const char* content_type, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.reserve(kHeaderRoom);
  response.headers.push_back({"content-type", content_type});
  response.body = std::move(body);
  return response;
}

}  // namespace

http::Response into_response(Reply reply) {
  if (reply) return std::move(*reply);
  return std::move(reply).error().into_response();
}

http::Response json_response(unsigned status, std::string body) {
  return typed_response(status, "application/json", std::move(body));
}

http::Response json_response(const JsonValue& document) {
  return json_response(200, to_json(document));
}

http::Response plain_text_response(unsigned status, std::string text) {
  return typed_response(status, "text/plain; charset=utf-8", std::move(text));
}

}  // namespace tollmark
