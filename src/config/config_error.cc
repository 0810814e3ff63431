/*
 * Builds and renders ConfigError, a variant that holds an IoError, a YamlError or one of two text
 * wrappers. Each factory fills a fixed variant index, and text() reads the message back from the
 * two text alternatives. display() and debug() switch on kind() to give a user-facing line and a
 * debug form.
 */
#include "config/config_error.h"

#include "platform/debug_text.h"

namespace tollmark {

ConfigError ConfigError::file_read(IoError error) {
  return ConfigError(Value(std::in_place_index<0>, std::move(error)));
}
ConfigError ConfigError::parse(YamlError error) {
  return ConfigError(Value(std::in_place_index<1>, std::move(error)));
}
ConfigError ConfigError::not_found(std::string message) {
  return ConfigError(Value(std::in_place_index<2>, NotFoundText{std::move(message)}));
}
ConfigError ConfigError::validation(std::string rule_text) {
  return ConfigError(Value(std::in_place_index<3>, ValidationText{std::move(rule_text)}));
}

const std::string& ConfigError::text() const {
  // The empty string is static so that the reference returned for the other two kinds stays valid.
  static const std::string kNone;
  if (const auto* n = std::get_if<NotFoundText>(&value_)) return n->text;
  if (const auto* v = std::get_if<ValidationText>(&value_)) return v->text;
  return kNone;
}

std::string ConfigError::display() const {
  switch (kind()) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + io_error()->display();
    case Kind::Parse:
      return "Failed to parse configuration: " + yaml_error()->display();
    case Kind::NotFound:
      // A not-found message is shown as given, with no prefix.
      return text();
    case Kind::Validation:
      return "Invalid configuration: " + text();
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind()) {
    case Kind::FileRead:
      return "FileRead(" + io_error()->debug() + ")";
    case Kind::Parse:
      return "Parse(" + yaml_error()->debug() + ")";
    case Kind::NotFound:
      // The text is quoted by debug_quote so its bounds stay visible inside the kind name.
      return "NotFound(" + debug_quote(text()) + ")";
    case Kind::Validation:
      return "Validation(" + debug_quote(text()) + ")";
  }
  return {};
}

}  // namespace tollmark
