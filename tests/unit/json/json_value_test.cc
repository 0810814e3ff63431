#include "json/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.h"

namespace tollmark {
namespace {

// Texts on both sides of the length held in place keep their bytes through
// copies and moves, and a copy owns its bytes.
TEST(JsonValue, TextsKeepTheirBytesAcrossCopiesAndMoves) {
  for (size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 100u, 70000u}) {
    std::string text(n, 'a');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    if (n > 0) text[n / 2] = '\0';
    JsonValue value(text);
    ASSERT_TRUE(value.is_string()) << n;
    EXPECT_EQ(value.as_string(), text) << n;
    JsonValue copy = value;
    JsonValue moved = std::move(value);
    EXPECT_TRUE(value.is_null()) << n;  // NOLINT: a moved-from value is null
    EXPECT_EQ(copy.as_string(), text) << n;
    EXPECT_EQ(moved.as_string(), text) << n;
    EXPECT_NE(copy.as_string().data(), text.data()) << n;
    copy = JsonValue("other");
    EXPECT_EQ(moved.as_string(), text) << n;
    std::string back = moved.as_string();
    EXPECT_EQ(back, text) << n;
  }
}

// A text too long to be held in place, one per index.
std::string long_text(int i) {
  std::string text(20, 'x');
  text += std::to_string(i);
  return text;
}

// An array grows past every block size and its copies are independent.
TEST(JsonValue, ArraysGrowAndCopyDeeply) {
  JsonArray array;
  for (int i = 0; i < 1000; ++i) {
    array.push_back(i % 3 == 0 ? JsonValue(i) : JsonValue(long_text(i)));
  }
  ASSERT_EQ(array.size(), 1000u);
  EXPECT_EQ(array[999].as_unsigned(), 999u);
  EXPECT_EQ(array[998].as_string(), long_text(998));
  JsonArray copy = array;
  EXPECT_EQ(copy, array);
  copy[1] = JsonArray{1, 2};
  copy.pop_back();
  EXPECT_NE(copy, array);
  EXPECT_EQ(array[1].as_string(), long_text(1));
  EXPECT_EQ(array.size(), 1000u);
  JsonValue nested = JsonObject{{"a", std::move(copy)}};
  JsonValue nested_copy = nested;
  nested.as_object()["a"].as_array().clear();
  EXPECT_EQ(nested_copy.as_object().find("a")->as_array().size(), 999u);
}

// Any order of sets, lookups and erasures leaves the object with the same
// entries, in the order their keys were first added, as a list of pairs given
// the same steps: a set replaces a value where it stands. Keys come at random,
// or mostly ascending (as in the documents the system builds) with earlier
// keys set again and erased, until a lower one comes last.
TEST(JsonValue, ObjectsKeepTheOrderInWhichKeysCameStepByStep) {
  for (bool ascending : {false, true}) {
    JsonObject object;
    std::vector<std::pair<std::string, int64_t>> model;
    auto in_model = [&](const std::string& key) {
      return std::find_if(model.begin(), model.end(),
                          [&](const auto& e) { return e.first == key; });
    };
    uint64_t state = 7;
    int next_key = 100;
    constexpr int kSteps = 4000;
    for (int step = 0; step <= kSteps; ++step) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Six digits, so that byte order is the order of the numbers.
      std::string key = std::to_string(100000 + (state >> 33) % 97);
      if (ascending) {
        if (step == kSteps) {
          key = "099999";
        } else if (model.empty() || (state >> 40) % 3 == 0) {
          key = std::to_string(100000 + next_key++);
        } else {
          key = model[(state >> 44) % model.size()].first.substr(1);
        }
      }
      key.insert(key.begin(), 'k');
      auto it = in_model(key);
      switch ((state >> 20) % 4) {
        case 0:
        case 1:
          object.set(key, JsonValue(-step - 1));
          if (it != model.end()) {
            it->second = -step - 1;
          } else {
            model.emplace_back(key, -step - 1);
          }
          break;
        case 2:
          EXPECT_EQ(object.erase(key), it != model.end()) << step;
          if (it != model.end()) model.erase(it);
          break;
        default:
          if (object[key].is_null()) object[key] = JsonValue(-1);
          if (it == model.end()) model.emplace_back(key, -1);
          break;
      }
      ASSERT_EQ(object.size(), model.size()) << step;
    }
    auto it = model.begin();
    for (const auto& [key, value] : object) {
      ASSERT_NE(it, model.end());
      EXPECT_EQ(key, it->first);
      EXPECT_EQ(value.as_signed(), it->second);
      ++it;
    }
    for (const auto& [key, value] : model) {
      ASSERT_NE(object.find(key), nullptr) << key;
      EXPECT_EQ(object.find(key)->as_signed(), value);
    }
    EXPECT_EQ(object.find("absent"), nullptr);
    // A copy keeps the entries and finds them alike.
    const JsonObject copy = object;
    for (const auto& [key, value] : model) ASSERT_NE(copy.find(key), nullptr) << key;
  }
}

// Of entries with one key, the first one's place and the last one's value are
// kept; for objects small and large, with the repeated keys anywhere.
TEST(JsonValue, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  for (size_t n : {2u, 5u, 31u, 32u, 33u, 200u}) {
    std::vector<JsonObject::Entry> entries;
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (size_t i = 0; i < n; ++i) {
      // Keys from the end of the alphabet first, so that body order is not byte order.
      std::string key = std::to_string(n - i);
      key.insert(key.begin(), 'k');
      entries.emplace_back(key, JsonValue(i));
      expected.emplace_back(key, i);
    }
    // Every third key again, later, with a new value, and the first key last.
    for (size_t i = 0; i < n; i += 3) {
      entries.emplace_back(expected[i].first, JsonValue(1000 + i));
      expected[i].second = 1000 + i;
    }
    entries.emplace_back(expected[0].first, JsonValue(9999));
    expected[0].second = 9999;
    JsonObject object = JsonObject::from_entries(std::move(entries));
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& [key, value] : object) got.emplace_back(key, value.as_unsigned());
    EXPECT_EQ(got, expected) << n;
  }
  JsonObject listed{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(to_json(listed), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace tollmark
