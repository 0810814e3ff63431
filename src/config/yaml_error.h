#pragma once
// The error of reading a YAML configuration document: either one of our own
// messages (what a key takes, a missing field, a limit of the reader), or a
// syntax error reported by libyaml with its problem and context texts. Lines
// and columns are counted from 1.

#include <cstddef>
#include <optional>
#include <string>

namespace tollmark {

struct YamlMark {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1
  bool operator==(const YamlMark&) const = default;
};

class YamlError {
 public:
  // Which part of the reader found the fault. Message is ours; the other three
  // are libyaml's reader (bytes), scanner (tokens) and parser (structure).
  enum class Kind { Message, Reader, Scanner, Parser };

  static YamlError message(std::string text, std::optional<YamlMark> mark = std::nullopt);
  static YamlError syntax(Kind kind, std::string problem, std::optional<YamlMark> mark,
                          std::string context = {},
                          std::optional<YamlMark> context_mark = std::nullopt);

  Kind kind() const { return kind_; }
  // Our message, or libyaml's problem text.
  const std::string& text() const { return text_; }
  const std::optional<YamlMark>& mark() const { return mark_; }
  // libyaml's context ("while parsing a block mapping"); empty when it gave none.
  const std::string& context() const { return context_; }
  const std::optional<YamlMark>& context_mark() const { return context_mark_; }

  // One line: "server: duplicate key \"bind\" at line 3 column 3", or for
  // libyaml "did not find expected key at line 4 column 1, while parsing a
  // block mapping at line 2 column 3".
  std::string display() const;
  // Error("...", line: 3, column: 3), or for libyaml
  // Syntax { kind: Parser, problem: "...", line: 4, column: 1, context: "...", context_line: 2,
  // context_column: 3 }.
  std::string debug() const;

  bool operator==(const YamlError&) const = default;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<YamlMark> mark_;
  std::string context_;
  std::optional<YamlMark> context_mark_;
};

}  // namespace tollmark
