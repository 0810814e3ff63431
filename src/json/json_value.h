#pragma once
// A generic JSON value: null, boolean, number (unsigned 64-bit, signed 64-bit or
// 64-bit float, fixed when the value is built), text, array or object.
//
// An object keeps one entry per key, in the order the keys were first added: a
// value read from a request body is written back with its keys in the body's
// order, which the services give meaning to (a JSON schema's properties are
// answered in their order). Setting a key that is already there replaces its
// value where it stands; of a key given twice in a body, the later value is
// kept in the earlier place, as the common JSON parsers do. The documents the
// system builds itself add their keys in byte order.
//
// Values are kept small, since a request body may hold a million of them: a
// value takes 16 bytes, texts of up to 14 bytes are held in place, and arrays
// and objects hold their elements in one block sized to them when they are read.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollmark {

class JsonValue;

namespace json_detail {
class Reader;
}

// The text of a string value: a view of the value's bytes that also converts to
// a std::string where one is wanted.
class JsonText : public std::string_view {
 public:
  using std::string_view::string_view;
  JsonText(std::string_view text) : std::string_view(text) {}           // NOLINT
  operator std::string() const { return std::string(data(), size()); }  // NOLINT
};

enum class JsonKind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

namespace json_detail {

// The storage of arrays and objects: `size_` elements in one block that holds
// its capacity in the 8 bytes before the first element. The first byte is the
// kind that a JsonValue holding the container carries.
template <class T, JsonKind K>
class Block {
 public:
  Block() = default;
  Block(const Block& other);
  Block(Block&& other) noexcept
      : ascending_(other.ascending_), size_(other.size_), data_(other.data_) {
    other.size_ = 0;
    other.data_ = nullptr;
  }
  Block& operator=(const Block& other) {
    if (this != &other) *this = Block(other);
    return *this;
  }
  Block& operator=(Block&& other) noexcept;
  ~Block();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const {
    return data_ == nullptr ? 0 : static_cast<size_t>(reinterpret_cast<const uint64_t*>(data_)[-1]);
  }
  void reserve(size_t n);
  void clear();

 protected:
  // Room for one more element at data_[size_].
  void make_room() {
    if (size_ == capacity()) reserve(capacity() < 2 ? 4 : capacity() * 2);
  }
  // Appends the elements of [first, last), moved; the storage grows to just
  // hold them when it must grow.
  void append_moved(T* first, T* last) {
    reserve(size_ + static_cast<size_t>(last - first));
    for (; first != last; ++first, ++size_) new (data_ + size_) T(std::move(*first));
  }
  void push_moved(T&& item) {
    make_room();
    new (data_ + size_) T(std::move(item));
    ++size_;
  }

  uint8_t kind_ = static_cast<uint8_t>(K);
  // Objects only: whether the keys ascend in byte order, as in the documents
  // the system builds, which are then searched by halves and extended at the
  // end without a search. In the byte that the layout leaves free.
  uint8_t ascending_ = 1;
  uint32_t size_ = 0;
  T* data_ = nullptr;
};

}  // namespace json_detail

class JsonArray : public json_detail::Block<JsonValue, JsonKind::Array> {
 public:
  using value_type = JsonValue;
  using iterator = JsonValue*;
  using const_iterator = const JsonValue*;

  JsonArray() = default;
  JsonArray(std::initializer_list<JsonValue> items);
  template <std::input_iterator It>
  JsonArray(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }

  JsonValue& operator[](size_t i);
  const JsonValue& operator[](size_t i) const;
  JsonValue& front();
  const JsonValue& front() const;
  JsonValue& back();
  const JsonValue& back() const;
  iterator begin() { return data_; }
  iterator end();
  const_iterator begin() const { return data_; }
  const_iterator end() const;

  void push_back(JsonValue value);
  template <class... Args>
  JsonValue& emplace_back(Args&&... args);
  void pop_back();

  friend bool operator==(const JsonArray& a, const JsonArray& b);

 private:
  friend class json_detail::Reader;
};

class JsonObject : public json_detail::Block<std::pair<std::string, JsonValue>, JsonKind::Object> {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  using const_iterator = const Entry*;
  using iterator = Entry*;

  JsonObject() = default;
  // Later entries replace the values of earlier ones with the same key.
  JsonObject(std::initializer_list<Entry> entries);

  // Builds an object from entries in their order; of two entries with the same
  // key the later value is kept in the earlier one's place.
  static JsonObject from_entries(std::vector<Entry> entries);

  // Replaces the value of `key` where it stands, or appends it; returns the
  // stored value.
  JsonValue& set(std::string key, JsonValue value);
  // The value for `key`, inserting null when it is absent.
  JsonValue& operator[](std::string_view key);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  const_iterator begin() const { return data_; }
  const_iterator end() const;
  iterator begin() { return data_; }
  iterator end();

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class json_detail::Reader;

  // Appends without looking for the key; merge_repeated_keys() then makes the
  // keys unique again.
  Entry& append(std::string_view key, JsonValue&& value);
  // Of entries with the same key, keeps the first one's place and the last
  // one's value.
  void merge_repeated_keys();
  Entry* find_entry(std::string_view key) const;
  Entry& append_new(std::string key, JsonValue value);
  // The keys are unique.
};

class JsonValue {
 public:
  using Kind = JsonKind;

  JsonValue() { scalar_ = {}; }
  JsonValue(std::nullptr_t) : JsonValue() {}  // NOLINT: implicit on purpose, like the ones below
  template <class T>
  requires std::same_as<T, bool> JsonValue(T b) {  // NOLINT
    scalar_ = {};
    scalar_.kind = static_cast<uint8_t>(Kind::Bool);
    scalar_.u = b ? 1 : 0;
  }
  // Any integer type: non-negative values are kept unsigned, negative ones signed.
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        scalar_ = {};
        scalar_.kind = static_cast<uint8_t>(Kind::Signed);
        scalar_.i = static_cast<int64_t>(n);
        return;
      }
    }
    scalar_ = {};
    scalar_.kind = static_cast<uint8_t>(Kind::Unsigned);
    scalar_.u = static_cast<uint64_t>(n);
  }
  JsonValue(double d) {  // NOLINT
    scalar_ = {};
    scalar_.kind = static_cast<uint8_t>(Kind::Float);
    scalar_.f = d;
  }
  JsonValue(float f) : JsonValue(static_cast<double>(f)) {}             // NOLINT
  JsonValue(std::string_view s) { set_text(s); }                        // NOLINT
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}          // NOLINT
  JsonValue(const std::string& s) : JsonValue(std::string_view(s)) {}   // NOLINT
  JsonValue(JsonArray a) { new (&array_) JsonArray(std::move(a)); }     // NOLINT
  JsonValue(JsonObject o) { new (&object_) JsonObject(std::move(o)); }  // NOLINT

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept { take(std::move(other)); }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      destroy();
      take(std::move(other));
    }
    return *this;
  }
  ~JsonValue() { destroy(); }

  Kind kind() const { return static_cast<Kind>(scalar_.kind); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of one form; calling one on a value of another kind is a bug.
  bool as_bool() const { return scalar_.u != 0; }
  uint64_t as_unsigned() const { return scalar_.u; }
  int64_t as_signed() const { return scalar_.i; }
  double as_float() const { return scalar_.f; }
  JsonText as_string() const {
    return small_.length != kLongText ? JsonText(small_.chars, small_.length)
                                      : JsonText(long_.chars, long_.length);
  }
  const JsonArray& as_array() const { return array_; }
  JsonArray& as_array() { return array_; }
  const JsonObject& as_object() const { return object_; }
  JsonObject& as_object() { return object_; }

  std::optional<JsonText> if_string() const {
    if (!is_string()) return std::nullopt;
    return as_string();
  }
  const JsonArray* if_array() const { return is_array() ? &array_ : nullptr; }
  const JsonObject* if_object() const { return is_object() ? &object_ : nullptr; }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  static constexpr uint8_t kLongText = 0xFF;
  static constexpr size_t kSmallText = 14;

  // Every form starts with the kind byte, so it can be read through any of them.
  struct Scalar {
    uint8_t kind;
    uint8_t unused[7];
    union {
      uint64_t u;
      int64_t i;
      double f;
    };
  };
  struct SmallText {
    uint8_t kind;
    uint8_t length;
    char chars[kSmallText];
  };
  struct LongText {
    uint8_t kind;
    uint8_t length_form;  // kLongText
    uint32_t length;
    char* chars;
  };

  void set_text(std::string_view s);
  // Only texts held apart, arrays and objects own anything.
  void destroy() noexcept {
    if (kind() >= Kind::String) destroy_owned();
  }
  void destroy_owned() noexcept;
  // Takes over the other value's bytes, which become null.
  void take(JsonValue&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(JsonValue));
    other.scalar_ = {};
  }

  union {
    Scalar scalar_;
    SmallText small_;
    LongText long_;
    JsonArray array_;
    JsonObject object_;
  };
};

static_assert(sizeof(JsonValue) == 16);

// ---- inline members that need JsonValue complete ----

namespace json_detail {

void* allocate_block(size_t elements, size_t element_size);
void deallocate_block(void* data);

template <class T, JsonKind K>
Block<T, K>::Block(const Block& other) : ascending_(other.ascending_) {
  reserve(other.size_);
  try {
    for (; size_ < other.size_; ++size_) new (data_ + size_) T(other.data_[size_]);
  } catch (...) {
    clear();
    deallocate_block(data_);
    throw;
  }
}

template <class T, JsonKind K>
Block<T, K>& Block<T, K>::operator=(Block&& other) noexcept {
  if (this != &other) {
    clear();
    deallocate_block(data_);
    ascending_ = other.ascending_;
    size_ = other.size_;
    data_ = other.data_;
    other.size_ = 0;
    other.data_ = nullptr;
  }
  return *this;
}

template <class T, JsonKind K>
Block<T, K>::~Block() {
  clear();
  deallocate_block(data_);
}

template <class T, JsonKind K>
void Block<T, K>::reserve(size_t n) {
  if (n <= capacity()) return;
  T* bigger = static_cast<T*>(allocate_block(n, sizeof(T)));
  for (uint32_t i = 0; i < size_; ++i) {
    new (bigger + i) T(std::move(data_[i]));
    data_[i].~T();
  }
  deallocate_block(data_);
  data_ = bigger;
}

template <class T, JsonKind K>
void Block<T, K>::clear() {
  for (uint32_t i = 0; i < size_; ++i) data_[i].~T();
  size_ = 0;
  ascending_ = 1;
}

}  // namespace json_detail

inline JsonValue& JsonArray::operator[](size_t i) {
  return data_[i];
}
inline const JsonValue& JsonArray::operator[](size_t i) const {
  return data_[i];
}
inline JsonValue& JsonArray::front() {
  return data_[0];
}
inline const JsonValue& JsonArray::front() const {
  return data_[0];
}
inline JsonValue& JsonArray::back() {
  return data_[size_ - 1];
}
inline const JsonValue& JsonArray::back() const {
  return data_[size_ - 1];
}
inline JsonArray::iterator JsonArray::end() {
  return data_ + size_;
}
inline JsonArray::const_iterator JsonArray::end() const {
  return data_ + size_;
}
inline void JsonArray::push_back(JsonValue value) {
  emplace_back(std::move(value));
}
template <class... Args>
JsonValue& JsonArray::emplace_back(Args&&... args) {
  make_room();
  JsonValue* slot = new (data_ + size_) JsonValue(std::forward<Args>(args)...);
  ++size_;
  return *slot;
}

inline JsonObject::const_iterator JsonObject::end() const {
  return data_ + size_;
}
inline JsonObject::iterator JsonObject::end() {
  return data_ + size_;
}

}  // namespace tollmark
