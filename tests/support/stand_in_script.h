#pragma once
// The JSON form of a stand-in script, for the `stand_in_service` executable:
//
//   {
//     "paths": { "/v1/chat/completions": RESPONSE, ... },   answers every request to a path
//     "queue": [ RESPONSE, ... ]                              answers other requests once each, in
//     order
//   }
//
// RESPONSE (every key optional):
//   "status": 200,
//   "headers": [["content-type", "text/event-stream"], ["x-ratelimit-a", "1"], ...],
//   "body": "text",                                   a fixed body
//   "chunks": [{"data": "text", "delay_ms": 100, "repeat": 1}, ...],   a chunked body
//   "end": "complete" | "cut" | "stall",
//   "delay_ms": 0                                     before the status line
//
// Each received request is written as one JSON line:
//   {"method":"POST","target":"/v1/chat/completions","headers":[["host","..."],...],"body":"..."}

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "stand_in_service.h"

namespace tollmark::test {

struct StandInScript {
  std::vector<std::pair<std::string, ScriptedResponse>> paths;
  std::vector<ScriptedResponse> queue;
};

Result<StandInScript, std::string> parse_stand_in_script(std::string_view json);
void apply_script(const StandInScript& script, StandInService& service);
std::string recorded_request_json(const RecordedRequest& request);

}  // namespace tollmark::test
