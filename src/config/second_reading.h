#pragma once
// The second reading: the document as a typed value tree, with its "<<" merge
// keys applied, mapped onto the records with strict rules (texts only from
// texts, booleans only from true and false, numbers only from numbers).
// Serves documents with merge keys and decides every document that the first
// reading refuses. Its messages carry no position: the tree keeps none.

#include "config/config.h"
#include "config/yaml_document.h"
#include "config/yaml_error.h"
#include "platform/result.h"

namespace tollmark {

Result<Config, YamlError> second_reading(const yaml::Document& doc);

}  // namespace tollmark
