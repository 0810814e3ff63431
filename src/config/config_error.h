#pragma once
// Why no configuration could be loaded: the file could not be read, its text
// is not a configuration, no candidate file exists, or a rule of the
// validation failed. start-up prints the debug form after "Error: "; other
// errors that carry a ConfigError show its display form.

#include <string>
#include <variant>

#include "config/yaml_error.h"
#include "platform/io_error.h"

namespace tollmark {

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError error);
  static ConfigError parse(YamlError error);
  // `message` is complete; it begins with "Configuration file not found: ".
  static ConfigError not_found(std::string message);
  static ConfigError validation(std::string rule_text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The cause: the I/O error of FileRead, the reader's error of Parse; null otherwise.
  const IoError* io_error() const { return std::get_if<IoError>(&value_); }
  const YamlError* yaml_error() const { return std::get_if<YamlError>(&value_); }
  // The carried text of NotFound and Validation; empty for the other two.
  const std::string& text() const;

  // "Failed to read configuration file: Is a directory (os error 21)",
  // "Failed to parse configuration: ...", the NotFound message itself, or
  // "Invalid configuration: server.bind must not be empty".
  std::string display() const;
  // FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }),
  // Parse(Error("...")), NotFound("Configuration file not found: \"tollmark.yaml\". ..."),
  // Validation("server.bind must not be empty").
  std::string debug() const;

 private:
  struct NotFoundText {
    std::string text;
  };
  struct ValidationText {
    std::string text;
  };
  using Value = std::variant<IoError, YamlError, NotFoundText, ValidationText>;
  explicit ConfigError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace tollmark
