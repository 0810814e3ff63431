#pragma once
// "/health" and "/v1/models": fixed-form documents that read nothing of the
// request and, for the model list, only the configuration.

#include "config/config.h"
#include "json/json_value.h"
#include "platform/http/server/http_server.h"
#include "server/app_state.h"

namespace tollmark {

// {"service":"tollmark","status":"healthy","version":"0.1.0"}
http::Response health();
// The local model first, then each upstream's models in configuration order,
// each name once.
http::Response list_models(const AppState& state);

JsonValue models_json(const Config& config);

}  // namespace tollmark
