#pragma once
// Why a request body could not be read: a syntax failure (the bytes are not
// well-formed JSON, nest too deeply, or a role is neither a string nor an
// object) or a data failure (well-formed JSON that does not fit the records).

#include <cstddef>
#include <string>

namespace tollmark {

struct JsonReadFailure {
  enum class Category { Syntax, Data };

  Category category = Category::Syntax;
  // How the failing value is reached from the top-level object, such as
  // "messages[0].content"; empty for the top-level object itself.
  std::string path;
  std::string message;
  // Line from 1; column counts the bytes since the last line feed.
  size_t line = 1;
  size_t column = 0;

  // The path and ": " (when there is a path), the message, then
  // " at line L column C".
  std::string text() const;
};

}  // namespace tollmark
