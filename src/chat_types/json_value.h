#pragma once
// A generic JSON value: null, boolean, number (unsigned 64-bit, signed 64-bit or
// 64-bit float, fixed when the value is built), text, array or object.
//
// An object keeps one entry per key, ordered by the bytes of the keys, so that a
// document built from it is always written with its keys sorted. Setting a key
// that is already there replaces its value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tollmark {

class JsonValue;

using JsonArray = std::vector<JsonValue>;

class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  JsonObject() = default;
  // Later entries replace earlier ones with the same key.
  JsonObject(std::initializer_list<Entry> entries);

  // Builds an object from entries in any order; of two entries with the same
  // key the later one is kept.
  static JsonObject from_entries(std::vector<Entry> entries);

  // Inserts or replaces; returns the stored value.
  JsonValue& set(std::string key, JsonValue value);
  // The value for `key`, inserting null when it is absent.
  JsonValue& operator[](std::string_view key);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Entry>::iterator lower_bound(std::string_view key);
  std::vector<Entry>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Entry> entries_;  // sorted by key, keys unique
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT: implicit on purpose, like the ones below
  template <class T>
  requires std::same_as<T, bool> JsonValue(T b) : v_(b) {}  // NOLINT
  // Any integer type: non-negative values are kept unsigned, negative ones signed.
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<int64_t>(n);
        return;
      }
    }
    v_ = static_cast<uint64_t>(n);
  }
  JsonValue(double d) : v_(d) {}                         // NOLINT
  JsonValue(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}           // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}          // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of one form; calling one on a value of another kind is a bug.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  int64_t as_signed() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&v_); }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

}  // namespace tollmark
