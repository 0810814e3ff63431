// The heap that reading a request body takes at its peak, for the body shapes
// that cost the most per byte. Every allocation of this binary is counted.

#include <gtest/gtest.h>

#include <string>

#include "chat_types/chat_types.h"
#include "heap_count.h"

namespace tollmark {
namespace {

constexpr size_t kBodyLimit = 2097152;

// `head`, then `element` and `separator` repeated while the body stays within
// the body limit, then `tail`.
std::string repeated(const std::string& head, const std::string& element,
                     const std::string& separator, const std::string& tail) {
  std::string body = head + element;
  while (body.size() + separator.size() + element.size() + tail.size() <= kBodyLimit) {
    body += separator;
    body += element;
  }
  return body + tail;
}

// Distinct short keys: "a0", "a1", ... each with the value 0.
std::string many_keys(const std::string& head, const std::string& tail) {
  std::string body = head + "{";
  for (size_t i = 0;; ++i) {
    std::string entry = (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    if (body.size() + entry.size() + 1 + tail.size() > kBodyLimit) break;
    body += entry;
  }
  return body + "}" + tail;
}

std::string nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') +
         std::string(static_cast<size_t>(levels), ']');
}

struct Shape {
  const char* name;
  std::string body;
  bool accepted;
  size_t max_multiple;  // of the body's size
};

// Either-form values are matched without keeping a tree, so their shapes take
// next to nothing beyond the body. Generic values are kept: a value takes 16
// bytes where the smallest element takes 2, and each nested list a block of its
// own, so their bound is twice that ratio.
constexpr size_t kMatched = 1;
constexpr size_t kKept = 16;

// Reading any of these bodies, accepted or refused, takes at its peak at most
// the given multiple of the body's size.
TEST(ChatRequestReadMemory, PeakStaysWithinASmallMultipleOfTheBody) {
  const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
  const std::string choice = R"({"model":"m","messages":[],"tool_choice":)";
  const std::string named = R"({"type":"function","function":{"name":"f"},"x":)";
  const std::string extra = R"({"model":"m","messages":[],"x":)";
  const std::string parameters =
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"d","parameters":)";
  const Shape shapes[] = {
      {"content of small numbers", repeated(content + "[", "0", ",", "]}]}"), false, kMatched},
      {"content of empty lists", repeated(content + "[", "[]", ",", "]}]}"), false, kMatched},
      {"content after one part", repeated(content + R"([["text","a"],)", "0", ",", "]}]}"), false,
       kMatched},
      {"content of short keys", many_keys(content, "}]}"), false, kMatched},
      {"content after a part of another type",
       repeated(content + R"([{"type":"x"},)", "0", ",", "]}]}"), false, kMatched},
      {"part of another type of small numbers",
       repeated(content + R"([{"type":"x","v":[)", "0", ",", "]}]}]}"), true, kKept},
      {"text part with a kept key of small numbers",
       repeated(content + R"([{"type":"text","text":"a","v":[)", "0", ",", "]}]}]}"), true, kKept},
      {"content nested to the limit", repeated(content + "[", nested(123), ",", "]}]}"), false,
       kMatched},
      {"tool choice of small numbers", repeated(choice + "[", "0", ",", "]}"), false, kMatched},
      {"tool choice of short keys", many_keys(choice, "}"), false, kMatched},
      {"tool choice with a long kept key", repeated(choice + named + "[", "0", ",", "]}}"), true,
       kKept},
      {"tool choice nested to the limit", repeated(choice + "[", nested(125), ",", "]}"), false,
       kMatched},
      {"extra of small numbers", repeated(extra + "[", "0", ",", "]}"), true, kKept},
      {"extra of empty texts", repeated(extra + "[", R"("")", ",", "]}"), true, kKept},
      {"extra of texts held in place", repeated(extra + "[", R"("abcdefghijklmn")", ",", "]}"),
       true, kKept},
      {"extra of the shortest texts held apart",
       repeated(extra + "[", R"("abcdefghijklmno")", ",", "]}"), true, kKept},
      {"extra of empty lists", repeated(extra + "[", "[]", ",", "]}"), true, kKept},
      {"extra of one-element lists", repeated(extra + "[", "[0]", ",", "]}"), true, kKept},
      {"extra nested to the limit", repeated(extra + "[", nested(125), ",", "]}"), true, kKept},
      {"extra of short keys", many_keys(extra, "}"), true, kKept},
      {"request of short keys", many_keys(R"({"model":"m","messages":[],"x":0,"y":)", "}"), true,
       kKept},
      {"message of short keys",
       many_keys(R"({"model":"m","messages":[{"role":"user","content":"","x":)", "}]}"), true,
       kKept},
      {"parameters of small numbers", repeated(parameters + "[", "0", ",", "]}}]}"), true, kKept},
      {"parameters of short keys", many_keys(parameters, "}}]}"), true, kKept},
      {"tool function with a kept key of small numbers",
       repeated(R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
                R"("strict":[)",
                "0", ",", "]}}]}"),
       true, kKept},
  };
  for (const auto& shape : shapes) {
    ASSERT_LE(shape.body.size(), kBodyLimit) << shape.name;
    ASSERT_GT(shape.body.size(), kBodyLimit - 300) << shape.name;
    heap_count::reset_peak();
    {
      auto result = chat_request_from_json(shape.body);
      EXPECT_EQ(result.ok(), shape.accepted)
          << shape.name << ": " << (result.ok() ? "" : result.error().text());
      // A refused shape is well-formed and fails only on what it does not fit.
      if (!result.ok()) {
        EXPECT_EQ(result.error().category, JsonReadFailure::Category::Data) << shape.name;
      }
    }
    auto peak = static_cast<size_t>(heap_count::peak_since_reset());
    EXPECT_LE(peak, shape.max_multiple * shape.body.size())
        << shape.name << ": peak of " << peak << " bytes";
  }
}

}  // namespace
}  // namespace tollmark
