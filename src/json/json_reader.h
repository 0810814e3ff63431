#pragma once
// The one-pass JSON reader under the record readers. It walks the body
// bytes once, hands typed values straight to the record readers and stops at the
// first failure, which it keeps with its path and byte position. Line and column
// are worked out only when a failure is taken.
//
// Every read function returns false on failure; the failure is then recorded in
// the reader and the caller returns false at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json_read_failure.h"
#include "json/json_value.h"
#include "json/string_scan.h"
#include "platform/result.h"

namespace tollmark::json_detail {

enum class Syntax : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// One step of the path to the value being read, linked to its parent; lives on
// the stack of the read functions. `Unknown` stands for a key that could not be
// read and is shown as "?".
struct PathNode {
  enum class Kind : uint8_t { Root, Key, Index, Unknown };

  const PathNode* parent = nullptr;
  Kind kind = Kind::Root;
  std::string_view key;
  size_t index = 0;

  PathNode key_child(std::string_view k) const { return {this, Kind::Key, k, 0}; }
  PathNode index_child(size_t i) const { return {this, Kind::Index, {}, i}; }
  PathNode unknown_child() const { return {this, Kind::Unknown, {}, 0}; }
};

struct Number {
  enum class Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The sink of parse_any for a value that is checked exactly as a kept one
// would be (same failures, paths and positions) and then dropped.
struct Dropped {};

// The ", expected ..." text of a value found where another kind was wanted.
void append_unexpected_number(std::string& out, const Number& n);

class Reader {
 public:
  explicit Reader(std::string_view body);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  JsonReadFailure take_failure();

  // ---- position ----
  // A value already checked may be read a second time from where it began, to
  // build what the checking pass dropped.
  const char* position() const { return p_; }
  void rewind(const char* to) { p_ = to; }

  // ---- bytes ----
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void bump() { ++p_; }
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // ---- failures; each returns false ----
  // At the current byte offset.
  bool syntax_here(Syntax code, const PathNode& path);
  // One byte past the current offset (the byte looked at), capped at the end.
  bool syntax_peek(Syntax code, const PathNode& path);
  bool data_here(std::string message, const PathNode& path);
  // A data failure raised while an object is open: the object's closing brace,
  // when it comes next after whitespace, is passed before the position is taken.
  bool data_after_object_end(std::string message, const PathNode& path) {
    skip_ws();
    if (peek() == '}') ++p_;
    return data_here(std::move(message), path);
  }
  // Where data_after_object_end() would place its failure, for one that is
  // known to be due only later.
  size_t offset_after_object_end() {
    skip_ws();
    return static_cast<size_t>(p_ - begin_) + (peek() == '}' ? 1 : 0);
  }
  // A data failure at a byte offset taken earlier.
  bool data_at(std::string message, size_t offset, const PathNode& path);
  // The same for an open array: its closing bracket is passed.
  bool data_after_array_end(std::string message, const PathNode& path) {
    skip_ws();
    if (peek() == ']') ++p_;
    return data_here(std::move(message), path);
  }
  // The value at the current position is of the wrong kind: it is read (so that
  // its own syntax failures win) and named in the message.
  bool invalid_type(std::string_view expected, const PathNode& path);

  // ---- nesting ----
  // Nesting too deep inside a generic value is a failure of the value as a
  // whole: it names the value's own path, not the place inside it.
  bool enter(const PathNode& path) {
    if (--depth_ == 0) {
      return syntax_peek(Syntax::RecursionLimitExceeded,
                         generic_root_ != nullptr ? *generic_root_ : path);
    }
    return true;
  }
  void leave() { ++depth_; }

  // While it lives, values are read inside the generic value at `path` (the
  // outermost one, when generic values nest).
  class GenericValue {
   public:
    GenericValue(Reader& r, const PathNode* saved) : r_(r), saved_(saved) {}
    GenericValue(const GenericValue&) = delete;
    GenericValue& operator=(const GenericValue&) = delete;
    ~GenericValue() { r_.generic_root_ = saved_; }

   private:
    Reader& r_;
    const PathNode* saved_;
  };
  [[nodiscard]] GenericValue generic_value_at(const PathNode& path) {
    const PathNode* saved = generic_root_;
    if (saved == nullptr) generic_root_ = &path;
    return GenericValue(*this, saved);
  }

  // ---- tokens ----
  // After the first letter of null, true or false.
  bool parse_ident(const char* rest, const PathNode& path) {
    for (; *rest; ++rest) {
      if (p_ == end_) return syntax_here(Syntax::EofWhileParsingValue, path);
      if (*p_++ != *rest) return syntax_here(Syntax::ExpectedSomeIdent, path);
    }
    return true;
  }
  // After the minus sign of a negative number, or at the first digit.
  bool parse_number(bool positive, Number& out, const PathNode& path);
  // After the opening quote. Decodes into `out`.
  bool parse_string(std::string& out, const PathNode& path) {
    std::string_view text;
    if (!scan_string(text, path, false)) return false;
    out.assign(text.data(), text.size());
    return true;
  }
  // After the opening quote of a key: `key` views the body, or `storage` when the
  // key holds escapes.
  bool parse_key(std::string_view& key, std::string& storage, const PathNode& path) {
    if (!scan_string(key, path, false)) return false;
    // A decoded key views the scratch buffer, which the next decoded text
    // overwrites while the key is still part of the path.
    if (key.data() == buffers_.scratch.get()) key = storage.assign(key);
    return true;
  }

  // The colon after a key. Bodies rarely put white space before it, and the
  // check comes once a key, so that case stays small enough to inline.
  bool colon(const PathNode& object_path) {
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return spaced_colon(object_path);
  }

  // Inside an array: 1 when an element follows (positioned at it), 0 at the
  // closing bracket (not passed), -1 on failure.
  int next_element(const PathNode& array_path, bool first) {
    skip_ws();
    int c = peek();
    if (c == ']') return 0;
    if (!first) {
      if (c == ',') {
        ++p_;
        skip_ws();
        c = peek();
        if (c == ']') return syntax_peek(Syntax::TrailingComma, array_path) ? 1 : -1;
        if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue, array_path) ? 1 : -1;
        return 1;
      }
      return syntax_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::ExpectedListCommaOrEnd,
                         array_path)
                 ? 1
                 : -1;
    }
    if (c < 0) return syntax_peek(Syntax::EofWhileParsingList, array_path) ? 1 : -1;
    return 1;
  }

  // After the elements of a positional record: only the closing bracket may come.
  bool end_positional(const PathNode& path) {
    skip_ws();
    int c = peek();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      skip_ws();
      return syntax_peek(peek() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters, path);
    }
    return syntax_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters, path);
  }

  // After '[': calls on_element(element_path) for each element, which must read
  // it. Stops at the closing bracket, which it passes.
  template <class OnElement>
  bool visit_array(const PathNode& path, OnElement&& on_element) {
    for (size_t i = 0;; ++i) {
      int next = next_element(path, i == 0);
      if (next < 0) return false;
      if (next == 0) break;
      PathNode element = path.index_child(i);
      if (!on_element(element)) return false;
    }
    ++p_;
    return true;
  }

  // After '{': calls on_key(key) for each key, positioned before its colon; the
  // callback reads the colon and the value. Stops before the closing brace.
  template <class OnKey>
  bool visit_object(const PathNode& path, OnKey&& on_key) {
    std::string storage;
    for (bool first = true;; first = false) {
      skip_ws();
      int c = peek();
      if (c == '}') return true;
      PathNode unknown = path.unknown_child();
      if (!first) {
        if (c != ',') {
          return syntax_peek(
              c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedObjectCommaOrEnd, unknown);
        }
        ++p_;
        skip_ws();
        c = peek();
      } else if (c < 0) {
        return syntax_peek(Syntax::EofWhileParsingObject, unknown);
      }
      if (c != '"') {
        if (c == '}') return syntax_peek(Syntax::TrailingComma, unknown);
        return syntax_peek(c < 0 ? Syntax::EofWhileParsingValue : Syntax::KeyMustBeAString,
                           unknown);
      }
      ++p_;
      std::string_view key;
      if (!parse_key(key, storage, unknown)) return false;
      if (!on_key(key)) return false;
    }
  }

  // ---- values ----
  // 1 when the value is null (passed), 0 when it is something else, -1 on failure.
  int read_null(const PathNode& path) {
    skip_ws();
    if (peek() != 'n') return 0;
    ++p_;
    return parse_ident("ull", path) ? 1 : -1;
  }

  bool read_string(std::string& out, const PathNode& path) {
    skip_ws();
    if (p_ < end_ && *p_ == '"') {
      ++p_;
      return parse_string(out, path);
    }
    if (p_ == end_) return syntax_peek(Syntax::EofWhileParsingValue, path);
    return invalid_type("a string", path);
  }

  bool read_bool(bool& out, const PathNode& path) {
    skip_ws();
    int c = peek();
    if (c == 't') {
      ++p_;
      out = true;
      return parse_ident("rue", path);
    }
    if (c == 'f') {
      ++p_;
      out = false;
      return parse_ident("alse", path);
    }
    if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue, path);
    return invalid_type("a boolean", path);
  }

  // Any number; `expected` names the field's type for other values.
  bool read_number(Number& out, std::string_view expected, const PathNode& path) {
    skip_ws();
    int c = peek();
    if (c == '-') {
      ++p_;
      return parse_number(false, out, path);
    }
    if (c >= '0' && c <= '9') return parse_number(true, out, path);
    if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue, path);
    return invalid_type(expected, path);
  }

  bool read_f32(float& out, const PathNode& path);
  bool read_u32(uint32_t& out, const PathNode& path);

  // An array whose elements read_element(element_path) reads.
  template <class ReadElement>
  bool read_sequence(const PathNode& path, ReadElement&& read_element) {
    skip_ws();
    int c = peek();
    if (c == '[') {
      if (!enter(path)) return false;
      ++p_;
      if (!visit_array(path, read_element)) return false;
      leave();
      return true;
    }
    if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue, path);
    return invalid_type("a sequence", path);
  }

  // Any JSON value, as a JsonValue, or checked and dropped.
  template <class V>
  bool parse_any(V& out, const PathNode& path) {
    GenericValue inside = generic_value_at(path);
    return parse_value(out, path);
  }
  bool drop_any(const PathNode& path) {
    Dropped dropped;
    return parse_any(dropped, path);
  }

  // An object read entry by entry: append_entry() adds a key in body order and
  // returns its value to fill; finish_object() merges a repeated key into its
  // first place, with its later value.
  static JsonValue& append_entry(JsonObject& object, std::string_view key) {
    return object.append(key, JsonValue()).second;
  }
  static void finish_object(JsonObject& object) { object.merge_repeated_keys(); }

  // A value that nothing keeps: it must still be well-formed. Failures inside it
  // carry the path of the value itself.
  bool skip_value(const PathNode& path);

 private:
  // The colon after white space, or the failure where it is missing.
  bool spaced_colon(const PathNode& object_path) {
    skip_ws();
    if (p_ < end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return syntax_peek(p_ == end_ ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon,
                       object_path);
  }
  // parse_any() without marking a generic value.
  template <class V>
  bool parse_value(V& out, const PathNode& path);
  // After the opening quote: `text` views the string's bytes in the body, or,
  // when it holds escapes, its decoded text in the scratch buffer, valid until
  // the next string is read.
  bool scan_string(std::string_view& text, const PathNode& path, bool skipping) {
    const char* run = p_;
    unsigned high = 0;
    p_ = find_string_stop(p_, end_, high);
    if (p_ != end_ && *p_ == '"') {
      text = std::string_view(run, static_cast<size_t>(p_ - run));
      ++p_;
      return high == 0 || valid_utf8(text, path);
    }
    return decode_string(text, run, high, path, skipping);
  }
  // scan_string() from the first stop byte that is not the closing quote, the
  // plain bytes before it beginning at `run`.
  bool decode_string(std::string_view& text, const char* run, unsigned high, const PathNode& path,
                     bool skipping);
  bool valid_utf8(std::string_view text, const PathNode& path);
  // After a backslash and a "u": writes the UTF-8 form of the escaped
  // character (with the escape of its trailing surrogate) at `w`, at most 4
  // bytes; the next write position, or null on failure.
  char* decode_unicode_escape(char* w, const PathNode& path);
  // Makes room for at least `more` bytes past `w` in the scratch buffer, keeping
  // what lies before `w`; returns the new `w`.
  char* grow_scratch(char* w, size_t more);
  bool decode_hex(uint32_t& out, const PathNode& path);
  bool skip_integer(const PathNode& path);
  // The elements of a generic array or object being read wait in a staging
  // list of the reader from `base` on, so that one that ends within kStaged
  // of them is stored in a block of its size at once, with no count taken
  // ahead. Past kStaged they move to the container, which then grows by
  // doubling. An object's keys wait as views: of the body, or of
  // `staged_keys` for a key with escapes; they become strings only in the
  // object's block, and a repeated key is merged there and then.
  static constexpr size_t kStaged = 16;
  struct StagedEntry {
    std::string_view key;
    JsonValue value;
  };
  void stage(JsonArray& items, size_t base, JsonValue&& value);
  // The end of an array: what still waits is moved in when `ok`, and dropped
  // either way.
  void unstage(JsonArray& items, size_t base, bool ok);
  void stage(JsonObject& entries, size_t base, std::string_view key, JsonValue&& value);
  void unstage(JsonObject& entries, size_t base, bool ok);
  // After a skipped member: 1 after a comma, 0 after the closing byte (the
  // nesting level is left), -1 on failure.
  int skip_separator(char close, Syntax at_end, Syntax otherwise, const PathNode& path);
  bool fail(JsonReadFailure::Category category, std::string message, size_t offset,
            const PathNode& path);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 128;
  const PathNode* generic_root_ = nullptr;
  size_t failure_offset_ = 0;
  JsonReadFailure failure_;
  // The reader's own buffers, which the next reader of the thread takes over
  // (so that reading a request allocates only what the request keeps) unless
  // they have grown large.
  struct Buffers {
    // Decoded texts; never initialised, only written before it is read.
    std::unique_ptr<char[]> scratch;
    size_t scratch_size = 0;
    std::vector<JsonValue> staged_values;
    std::vector<StagedEntry> staged_entries;
    // The staged views of keys with escapes point into it: its elements
    // never move.
    std::forward_list<std::string> staged_keys;
  };
  static Buffers& spare_buffers();
  Buffers buffers_;
};

inline void set_null(JsonValue& v) {
  v = JsonValue();
}
inline void set_bool(JsonValue& v, bool b) {
  v = JsonValue(b);
}
inline void set_number(JsonValue& v, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      v = JsonValue(n.u);
      break;
    case Number::Kind::Signed:
      v = JsonValue(n.i);
      break;
    case Number::Kind::Float:
      v = JsonValue(n.f);
      break;
  }
}
inline void set_null(Dropped&) {}
inline void set_bool(Dropped&, bool) {}
inline void set_number(Dropped&, const Number&) {}

template <class V>
bool Reader::parse_value(V& out, const PathNode& path) {
  skip_ws();
  int c = peek();
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull", path)) return false;
      set_null(out);
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue", path)) return false;
      set_bool(out, true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse", path)) return false;
      set_bool(out, false);
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) ++p_;
      Number n;
      if (!parse_number(positive, n, path)) return false;
      set_number(out, n);
      return true;
    }
    case '"': {
      ++p_;
      std::string_view text;
      if (!scan_string(text, path, false)) return false;
      if constexpr (!std::is_same_v<V, Dropped>) out = JsonValue(text);
      return true;
    }
    case '[': {
      if constexpr (std::is_same_v<V, Dropped>) {
        if (!enter(path)) return false;
        ++p_;
        Dropped dropped;
        if (!visit_array(path,
                         [&](const PathNode& element) { return parse_value(dropped, element); })) {
          return false;
        }
      } else {
        if (!enter(path)) return false;
        ++p_;
        JsonArray items;
        size_t base = buffers_.staged_values.size();
        bool ok = visit_array(path, [&](const PathNode& element) {
          JsonValue value;
          if (!parse_value(value, element)) return false;
          stage(items, base, std::move(value));
          return true;
        });
        unstage(items, base, ok);
        if (!ok) return false;
        out = JsonValue(std::move(items));
      }
      leave();
      return true;
    }
    case '{': {
      if constexpr (std::is_same_v<V, Dropped>) {
        if (!enter(path)) return false;
        ++p_;
        bool ok = visit_object(path, [&](std::string_view key) {
          Dropped dropped;
          return colon(path) && parse_value(dropped, path.key_child(key));
        });
        if (!ok) return false;
      } else {
        if (!enter(path)) return false;
        ++p_;
        JsonObject entries;
        size_t base = buffers_.staged_entries.size();
        bool ok = visit_object(path, [&](std::string_view key) {
          JsonValue value;
          if (!colon(path) || !parse_value(value, path.key_child(key))) return false;
          stage(entries, base, key, std::move(value));
          return true;
        });
        unstage(entries, base, ok);
        if (!ok) return false;
        out = JsonValue(std::move(entries));
      }
      ++p_;
      leave();
      return true;
    }
    case -1:
      return syntax_peek(Syntax::EofWhileParsingValue, path);
    default:
      return syntax_peek(Syntax::ExpectedSomeValue, path);
  }
}

// Reads one value of type T from the start of `bytes` with read(reader, root, value).
template <class T, class Read>
Result<T, JsonReadFailure> read_whole(std::string_view bytes, Read&& read) {
  Reader reader(bytes);
  PathNode root;
  T value{};
  if (!read(reader, root, value)) return err(reader.take_failure());
  return value;
}

}  // namespace tollmark::json_detail
