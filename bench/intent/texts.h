#pragma once
// The last user messages of the classifier benchmark, in the shapes coding
// tools send, each built the same on every run.

#include <string>
#include <vector>

#include "pipeline/intent.h"

namespace tollmark::bench {

struct Shape {
  std::string name;
  std::string text;
  // What the text is built to give; the benchmark refuses to run otherwise.
  Intent intent;
};

// "code_3000": pasted code that holds no keyword of any group (code is full of
// "test", "build", "run " and "error"; the words that would form one are left
// out as the text is built). "late_group_3000": such code with a comment that
// matches EXPLORATION, the last group, alone. "code_non_ascii_3000": the first
// with a comment holding an arrow, so that it takes the Unicode mapping.
// "question_200": a short question. "one_byte": the fixed cost of a call.
std::vector<Shape> shapes();

}  // namespace tollmark::bench
