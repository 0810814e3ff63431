/*
 * Builds the health document and the model list; the list comes from the configuration alone.
 * `models_json` puts the local model first, then each upstream's models in configuration order.
 * `list_models` returns that list as a 200 JSON response.
 */
#include "server/info_routes.h"

#include <set>
#include <string>

#include "json/json_writer.h"
#include "server/responses.h"
#include "server/version.h"

namespace tollmark {
namespace {

constexpr uint64_t kModelCreated = 1700000000;

JsonValue model_entry(const std::string& id, const std::string& owned_by) {
  return JsonObject{
      {"created", kModelCreated},
      {"id", id},
      {"object", "model"},
      {"owned_by", owned_by},
  };
}

}  // namespace

JsonValue models_json(const Config& config) {
  // The local model's name goes into the set first, so an upstream that lists it again is skipped.
  // With local "m" and an upstream listing "m" and "n", the list holds m (owned by
  // "tollmark-local") and then n.
  std::set<std::string> listed{config.llm.model};
  JsonArray data{model_entry(config.llm.model, "tollmark-local")};
  for (const UpstreamConfig& upstream : config.upstreams) {
    for (const std::string& model : upstream.models) {
      if (listed.insert(model).second) data.push_back(model_entry(model, upstream.name));
    }
  }
  return JsonObject{{"data", std::move(data)}, {"object", "list"}};
}

http::Response health() {
  // Built once, on the first call, and the same text is reused by every later call.
  static const std::string kBody =
      to_json(JsonObject{{"service", kProgramName}, {"status", "healthy"}, {"version", kVersion}});
  return json_response(200, kBody);
}

http::Response list_models(const AppState& state) {
  return json_response(models_json(state.config()));
}

}  // namespace tollmark
