/*
 * Builds YamlError values and renders them in two forms: display() gives one readable line, and
 * debug() gives a structured form that names the kind and quotes the texts. Both forms add a
 * position only when a mark is present, and add the context part only when libyaml gave a context
 * text.
 */
#include "config/yaml_error.h"

#include <fmt/format.h>

#include "platform/debug_text.h"

namespace tollmark {
namespace {

const char* kind_name(YamlError::Kind kind) {
  switch (kind) {
    case YamlError::Kind::Message:
      return "Message";
    case YamlError::Kind::Reader:
      return "Reader";
    case YamlError::Kind::Scanner:
      return "Scanner";
    case YamlError::Kind::Parser:
      return "Parser";
  }
  // Reached only for a value outside the four enumerators, since the switch names all of them.
  return "Message";
}

void append_at(std::string& out, const std::optional<YamlMark>& mark) {
  if (mark) out += fmt::format(" at line {} column {}", mark->line, mark->column);
}

}  // namespace

YamlError YamlError::message(std::string text, std::optional<YamlMark> mark) {
  YamlError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  e.mark_ = mark;
  return e;
}

YamlError YamlError::syntax(Kind kind, std::string problem, std::optional<YamlMark> mark,
                            std::string context, std::optional<YamlMark> context_mark) {
  YamlError e;
  e.kind_ = kind;
  e.text_ = std::move(problem);
  e.mark_ = mark;
  e.context_ = std::move(context);
  // The context mark is kept only together with a context text, so neither rendering shows a
  // context position without the text it belongs to.
  if (!e.context_.empty()) e.context_mark_ = context_mark;
  return e;
}

std::string YamlError::display() const {
  std::string out = text_;
  append_at(out, mark_);
  if (!context_.empty()) {
    out += ", ";
    out += context_;
    append_at(out, context_mark_);
  }
  return out;
}

std::string YamlError::debug() const {
  if (kind_ == Kind::Message) {
    std::string out = "Error(" + debug_quote(text_);
    // Our messages leave out the kind and context fields; a syntax error always names its kind.
    if (mark_) out += fmt::format(", line: {}, column: {}", mark_->line, mark_->column);
    return out + ")";
  }
  std::string out =
      fmt::format("Syntax {{ kind: {}, problem: {}", kind_name(kind_), debug_quote(text_));
  if (mark_) out += fmt::format(", line: {}, column: {}", mark_->line, mark_->column);
  if (!context_.empty()) {
    out += ", context: " + debug_quote(context_);
    if (context_mark_) {
      out += fmt::format(", context_line: {}, context_column: {}", context_mark_->line,
                         context_mark_->column);
    }
  }
  return out + " }";
}

}  // namespace tollmark
