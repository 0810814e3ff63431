/*
 * Turns the JSON script text into a StandInScript, loads that script into a StandInService, and
 * renders each recorded request as one JSON line. parse_stand_in_script walks the top-level object
 * and hands each response to read_response, which uses read_headers, read_chunks and read_millis
 * for the nested parts. The first failure found stops parsing and comes back prefixed with where
 * it happened: the path, or "queue[i]". apply_script then passes path responses to on() and queue
 * entries to enqueue(), in file order.
 */
#include "stand_in_script.h"

#include <boost/json.hpp>

namespace tollmark::test {
namespace {

namespace json = boost::json;

using Failure = std::string;

// Appends to `out` rather than replacing it, so pairs keep their file order and repeated names
// survive.
std::optional<Failure> read_headers(const json::value& v, http::Headers& out) {
  if (!v.is_array()) return "\"headers\" must be an array of [name, value] pairs";
  for (const auto& pair : v.as_array()) {
    const auto* a = pair.if_array();
    if (!a || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
      return "\"headers\" must be an array of [name, value] pairs";
    }
    out.push_back({std::string((*a)[0].as_string()), std::string((*a)[1].as_string())});
  }
  return std::nullopt;
}

std::optional<Failure> read_millis(const json::value& v, const char* key,
                                   std::chrono::milliseconds& out) {
  // Only whole numbers of zero or more pass; 1.5 and -3 both fail with the same message, which
  // names `key`.
  if (!v.is_int64() || v.as_int64() < 0) return std::string("\"") + key + "\" must be a count";
  out = std::chrono::milliseconds(v.as_int64());
  return std::nullopt;
}

std::optional<Failure> read_chunks(const json::value& v, std::vector<ScriptedChunk>& out) {
  if (!v.is_array()) return "\"chunks\" must be an array";
  for (const auto& item : v.as_array()) {
    const auto* o = item.if_object();
    if (!o) return "each chunk must be an object";
    ScriptedChunk chunk;
    // Unknown keys, and known keys of the wrong type (such as "data": 5 or "repeat": -1), fall to
    // the last branch and are reported as a bad key. A chunk with no keys keeps the defaults:
    // empty data, no delay, repeat 1.
    for (const auto& [key, value] : *o) {
      if (key == "data" && value.is_string()) {
        chunk.data = std::string(value.as_string());
      } else if (key == "delay_ms") {
        if (auto f = read_millis(value, "delay_ms", chunk.delay)) return f;
      } else if (key == "repeat" && value.is_int64() && value.as_int64() >= 0) {
        chunk.repeat = static_cast<std::size_t>(value.as_int64());
      } else {
        return "bad chunk key \"" + std::string(key) + "\"";
      }
    }
    out.push_back(std::move(chunk));
  }
  return std::nullopt;
}

std::optional<Failure> read_response(const json::value& v, ScriptedResponse& out) {
  const auto* o = v.if_object();
  if (!o) return "a response must be an object";
  for (const auto& [key, value] : *o) {
    std::optional<Failure> failure;
    // A status that is not an integer from 100 to 999 falls through to the bad-key error.
    if (key == "status" && value.is_int64() && value.as_int64() >= 100 && value.as_int64() <= 999) {
      out.status = static_cast<unsigned>(value.as_int64());
    } else if (key == "headers") {
      failure = read_headers(value, out.headers);
    } else if (key == "body" && value.is_string()) {
      out.body = std::string(value.as_string());
    } else if (key == "chunks") {
      failure = read_chunks(value, out.chunks);
    } else if (key == "end" && value.is_string()) {
      std::string_view end = value.as_string();
      if (end == "complete") {
        out.end = ResponseEnd::Complete;
      } else if (end == "cut") {
        out.end = ResponseEnd::Cut;
      } else if (end == "stall") {
        out.end = ResponseEnd::Stall;
      } else {
        failure = "\"end\" must be \"complete\", \"cut\" or \"stall\"";
      }
    } else if (key == "delay_ms") {
      failure = read_millis(value, "delay_ms", out.delay);
    } else {
      failure = "bad response key \"" + std::string(key) + "\"";
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

}  // namespace

Result<StandInScript, std::string> parse_stand_in_script(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  // The parser's own message is kept after the prefix.
  if (ec) return err("script is not JSON: " + ec.message());
  const auto* o = root.if_object();
  if (!o) return err(std::string("script must be an object"));
  StandInScript script;
  for (const auto& [key, value] : *o) {
    // A "paths" that is not an object, or a "queue" that is not an array, also ends up in the
    // bad-key error.
    if (key == "paths" && value.is_object()) {
      for (const auto& [path, response] : value.as_object()) {
        ScriptedResponse r;
        if (auto f = read_response(response, r)) return err(std::string(path) + ": " + *f);
        script.paths.emplace_back(std::string(path), std::move(r));
      }
    } else if (key == "queue" && value.is_array()) {
      for (const auto& response : value.as_array()) {
        ScriptedResponse r;
        if (auto f = read_response(response, r)) {
          // The count of entries accepted so far equals this entry's position, since any earlier
          // failure has already returned; a bad third entry reads "queue[2]: ...".
          return err("queue[" + std::to_string(script.queue.size()) + "]: " + *f);
        }
        script.queue.push_back(std::move(r));
      }
    } else {
      return err("bad script key \"" + std::string(key) + "\"");
    }
  }
  return script;
}

void apply_script(const StandInScript& script, StandInService& service) {
  // A later on() for the same path replaces the earlier response.
  for (const auto& [path, response] : script.paths) service.on(path, response);
  for (const auto& response : script.queue) service.enqueue(response);
}

std::string recorded_request_json(const RecordedRequest& request) {
  json::array headers;
  // Headers become [name, value] arrays so that order and repeated names survive, which a JSON
  // object would not keep.
  for (const auto& h : request.headers) headers.push_back(json::array{h.name, h.value});
  json::object o;
  o["method"] = request.method;
  o["target"] = request.target;
  o["headers"] = std::move(headers);
  o["body"] = request.body;
  return json::serialize(o);
}

}  // namespace tollmark::test
