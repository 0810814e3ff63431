#pragma once
// The first reading: the document's node events mapped straight onto the
// records, with the broad scalar rules (yes/no words, numbers only when
// unquoted, any scalar as a text). Serves every document without merge keys
// that fits the records.

#include "config/config.h"
#include "config/yaml_document.h"
#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark {

Result<Config, YamlError> first_reading(const yaml::Document& doc);

}  // namespace tollmark
