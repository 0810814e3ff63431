#include "config/parse.h"

#include "config/first_reading.h"
#include "config/second_reading.h"
#include "config/yaml_document.h"

namespace tollmark {

Result<Config, YamlError> parse_config(std::string_view text) {
  // A syntax error (a malformed %YAML directive among them) ends both readings
  // alike, so the document is read once and each reading maps it its own way.
  auto doc = yaml::read_document(text);
  if (!doc) return err(std::move(doc.error()));
  if (!doc->has_merge_key) {
    // The first reading's own error is never shown: the second reading decides.
    if (auto config = first_reading(*doc)) return config;
  }
  return second_reading(*doc);
}

}  // namespace tollmark
