// The heap that reading a request body takes at its peak, for the body shapes
// that cost the most per byte. Every allocation of this binary goes through the
// counting operator new below.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "chat_types/chat_types.h"

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = live_bytes += malloc_usable_size(p);
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  return counted_alloc(n);
}
void* operator new[](size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}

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
};

// Reading any of these bodies, accepted or refused, takes at most eight times
// the body's size at its peak.
TEST(ChatRequestReadMemory, PeakStaysWithinASmallMultipleOfTheBody) {
  const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
  const std::string choice = R"({"model":"m","messages":[],"tool_choice":)";
  const std::string named = R"({"type":"function","function":{"name":"f"},"x":)";
  const Shape shapes[] = {
      {"content of small numbers", repeated(content + "[", "0", ",", "]}]}"), false},
      {"content of empty lists", repeated(content + "[", "[]", ",", "]}]}"), false},
      {"content after one part", repeated(content + R"([["text","a"],)", "0", ",", "]}]}"), false},
      {"content of short keys", many_keys(content, "}]}"), false},
      {"content nested to the limit", repeated(content + "[", nested(124), ",", "]}]}"), false},
      {"tool choice of small numbers", repeated(choice + "[", "0", ",", "]}"), false},
      {"tool choice of short keys", many_keys(choice, "}"), false},
      {"tool choice with a long skipped key", repeated(choice + named + "[", "0", ",", "]}}"),
       true},
      {"tool choice nested to the limit", repeated(choice + "[", nested(125), ",", "]}"), false},
  };
  for (const auto& shape : shapes) {
    ASSERT_LE(shape.body.size(), kBodyLimit) << shape.name;
    ASSERT_GT(shape.body.size(), kBodyLimit - 300) << shape.name;
    size_t before = live_bytes.load();
    peak_bytes = before;
    {
      auto result = chat_request_from_json(shape.body);
      EXPECT_EQ(result.ok(), shape.accepted)
          << shape.name << ": " << (result.ok() ? "" : result.error().text());
    }
    size_t peak = peak_bytes.load() - before;
    EXPECT_LE(peak, 8 * shape.body.size()) << shape.name << ": peak of " << peak << " bytes";
  }
}

}  // namespace
}  // namespace tollmark
