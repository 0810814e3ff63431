/*
 * Implements the JSON Reader: failure recording and reporting, number and string decoding,
 * container staging, value skipping, and the two generic entry points. A Reader takes its thread's
 * spare buffers when constructed (scratch memory for decoded strings and staging vectors for array
 * items and object entries) and hands them back when destroyed, so successive readers on one
 * thread reuse memory. Each failure is recorded by fail with a byte offset and a rendered path and
 * reported as false up the call chain; take_failure turns the offset into a line and column only
 * once reading has stopped. Small containers collect their elements in the shared staging vectors
 * and get their own storage only when complete or once they outgrow kStaged.
 */
#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "json/json_read.h"
#include "json/json_writer.h"
#include "json/string_scan.h"
#include "platform/debug_text.h"
#include "platform/utf8.h"

namespace tollmark {

std::string JsonReadFailure::text() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace json_detail {
namespace {

// Every Syntax code has a fixed text here; the empty string after the switch is reached only by a
// value outside the enum.
const char* syntax_message(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "";
}

// Keys become segments joined by "."; indexes are appended in brackets. A path
// made only of keys that could not be read names nothing and is left out.
std::string render_path(const PathNode& leaf) {
  // Walks parent links from the leaf up to the Root node, then writes the segments root first. For
  // the chain Key "messages", Index 0, Key "content" this gives "messages[0].content"; an Unknown
  // segment among known ones shows as "?". `first` keeps a dot off the front, and an index never
  // takes one.
  std::vector<const PathNode*> nodes;
  bool only_unknown = true;
  for (const PathNode* n = &leaf; n != nullptr && n->kind != PathNode::Kind::Root; n = n->parent) {
    nodes.push_back(n);
    if (n->kind != PathNode::Kind::Unknown) only_unknown = false;
  }
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const PathNode& n = **it;
    switch (n.kind) {
      case PathNode::Kind::Index:
        out += '[';
        out += std::to_string(n.index);
        out += ']';
        break;
      case PathNode::Kind::Key:
        if (!first) out += '.';
        out.append(n.key);
        break;
      case PathNode::Kind::Unknown:
        if (!first) out += '.';
        out += '?';
        break;
      case PathNode::Kind::Root:
        break;
    }
    first = false;
  }
  return out;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a byte that is no hex digit; decode_hex turns it into InvalidEscape.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that a backslash and this byte stand for; 0 for "u", whose
// code follows, and for bytes that begin no escape.
constexpr std::array<char, 256> kUnescaped = [] {
  // Built at compile time; every entry not set here stays 0, which decode_string reads as "not a
  // short escape". The '/' escape is set in addition to those of kShortEscapes.
  std::array<char, 256> table{};
  for (ShortEscape escape : kShortEscapes) {
    table[static_cast<unsigned char>(escape.letter)] = escape.character;
  }
  table['/'] = '/';
  return table;
}();

// Writes the UTF-8 form of `cp` at `w`; returns the next write position.
char* put_utf8(char* w, uint32_t cp) {
  // Writes 1 to 4 bytes according to the range of cp, so the caller must leave room for 4. For
  // example 0xE9 becomes 0xC3 0xA9. decode_unicode_escape passes at most 0x10FFFF, the largest
  // value a surrogate pair yields.
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

}  // namespace

// Names the number's kind and value for data failures, such as "integer `5000000000`"; the caller
// adds the "invalid type" or "invalid value" prefix and the expected type.
void append_unexpected_number(std::string& out, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out += "integer `";
      tollmark::write_json_unsigned(out, n.u);
      break;
    case Number::Kind::Signed:
      out += "integer `";
      write_json_signed(out, n.i);
      break;
    case Number::Kind::Float:
      out += "floating point `";
      tollmark::write_json_f64(out, n.f);
      break;
  }
  out += '`';
}

Reader::Buffers& Reader::spare_buffers() {
  // Used only while no reader of the thread lives, and never across a wait.
  thread_local Buffers spare;
  return spare;
}

// p_ is the cursor; begin_ stays fixed as the base of every failure offset.
Reader::Reader(std::string_view body)
    : begin_(body.data()),
      p_(body.data()),
      end_(body.data() + body.size()),
      buffers_(std::move(spare_buffers())) {}

Reader::~Reader() {
  // What a failure left staged goes now; large buffers are not kept.
  buffers_.staged_values.clear();
  buffers_.staged_entries.clear();
  buffers_.staged_keys.clear();
  // A 100 KiB string leaves scratch larger than this cap, so it is freed, while a 4096-byte
  // scratch is kept for the next reader.
  constexpr size_t kKeptScratch = 64 * 1024;
  constexpr size_t kKeptStaged = 1024;
  if (buffers_.scratch_size > kKeptScratch) {
    buffers_.scratch.reset();
    buffers_.scratch_size = 0;
  }
  if (buffers_.staged_values.capacity() > kKeptStaged) buffers_.staged_values = {};
  if (buffers_.staged_entries.capacity() > kKeptStaged) buffers_.staged_entries = {};
  // Hands the buffers back so that the next Reader on this thread starts with them.
  spare_buffers() = std::move(buffers_);
}

// An array with capacity 0 is still staging: its values pile up in staged_values above base, which
// lets a nested array stage above its parent's values. When kStaged values are already staged, the
// next one moves them all into items, reserved at twice kStaged, and from then on values go
// straight into items.
void Reader::stage(JsonArray& items, size_t base, JsonValue&& value) {
  std::vector<JsonValue>& staged = buffers_.staged_values;
  if (items.capacity() == 0) {
    if (staged.size() - base < kStaged) {
      if (staged.capacity() == 0) staged.reserve(4 * kStaged);
      staged.push_back(std::move(value));
      return;
    }
    items.reserve(2 * kStaged);
    items.append_moved(staged.data() + base, staged.data() + staged.size());
    staged.resize(base);
  }
  items.push_moved(std::move(value));
}

// On success, an array that never left staging receives its staged values. Staging is always cut
// back to base, so the enclosing container's values are on top again; on failure the staged values
// are dropped.
void Reader::unstage(JsonArray& items, size_t base, bool ok) {
  std::vector<JsonValue>& staged = buffers_.staged_values;
  if (ok && items.capacity() == 0) {
    items.append_moved(staged.data() + base, staged.data() + staged.size());
  }
  staged.resize(base);
}

// Same staging as for arrays, per entry. A key that does not lie inside the body, such as text
// decoded into scratch that the next string overwrites, is first copied into staged_keys, and the
// staged view points at that copy.
void Reader::stage(JsonObject& entries, size_t base, std::string_view key, JsonValue&& value) {
  std::vector<StagedEntry>& staged = buffers_.staged_entries;
  if (entries.capacity() == 0) {
    if (staged.size() - base < kStaged) {
      if (staged.capacity() == 0) staged.reserve(4 * kStaged);
      auto at = reinterpret_cast<uintptr_t>(key.data());
      bool in_body = at >= reinterpret_cast<uintptr_t>(begin_) &&
                     at + key.size() <= reinterpret_cast<uintptr_t>(end_);
      if (!in_body) key = buffers_.staged_keys.emplace_front(key);
      staged.push_back({key, std::move(value)});
      return;
    }
    entries.reserve(2 * kStaged);
    for (size_t i = base; i < staged.size(); ++i) {
      entries.append(staged[i].key, std::move(staged[i].value));
    }
    staged.resize(base);
  }
  entries.append(key, std::move(value));
}

// Staging holds at most kStaged entries of one object, which bounds the quadratic search. For keys
// a, b, a with values 1, 2, 3 the result is a:3, b:2. An object that left staging has every entry
// appended, so merge_repeated_keys applies the same rule there. staged_keys is cleared only when
// nothing is staged, because an enclosing object may still point at its copies.
void Reader::unstage(JsonObject& entries, size_t base, bool ok) {
  std::vector<StagedEntry>& staged = buffers_.staged_entries;
  if (ok) {
    if (entries.capacity() == 0) {
      // A repeated key keeps its first place and takes the later value.
      size_t kept = base;
      for (size_t i = base; i < staged.size(); ++i) {
        size_t j = base;
        while (j < kept && staged[j].key != staged[i].key) ++j;
        if (j < kept) {
          staged[j].value = std::move(staged[i].value);
          continue;
        }
        if (j != i) {
          staged[j].key = staged[i].key;
          staged[j].value = std::move(staged[i].value);
        }
        ++kept;
      }
      entries.reserve(kept - base);
      for (size_t i = base; i < kept; ++i) {
        entries.append(staged[i].key, std::move(staged[i].value));
      }
    } else {
      entries.merge_repeated_keys();
    }
  }
  staged.resize(base);
  if (staged.empty()) buffers_.staged_keys.clear();
}

JsonReadFailure Reader::take_failure() {
  const char* at = begin_ + failure_offset_;
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  failure_.line = line;
  failure_.column = static_cast<size_t>(at - line_start);
  return std::move(failure_);
}

// Always returns false, so callers can return its result directly. A later call overwrites an
// earlier failure.
bool Reader::fail(JsonReadFailure::Category category, std::string message, size_t offset,
                  const PathNode& path) {
  failure_.category = category;
  failure_.message = std::move(message);
  failure_.path = render_path(path);
  failure_offset_ = offset;
  return false;
}

bool Reader::syntax_here(Syntax code, const PathNode& path) {
  return fail(JsonReadFailure::Category::Syntax, syntax_message(code),
              static_cast<size_t>(p_ - begin_), path);
}

// Reports at the byte after the cursor, clamped so that at the end of input the offset is the
// body's length.
bool Reader::syntax_peek(Syntax code, const PathNode& path) {
  size_t offset =
      std::min(static_cast<size_t>(p_ - begin_) + 1, static_cast<size_t>(end_ - begin_));
  return fail(JsonReadFailure::Category::Syntax, syntax_message(code), offset, path);
}

bool Reader::data_here(std::string message, const PathNode& path) {
  return fail(JsonReadFailure::Category::Data, std::move(message), static_cast<size_t>(p_ - begin_),
              path);
}

bool Reader::data_at(std::string message, size_t offset, const PathNode& path) {
  return fail(JsonReadFailure::Category::Data, std::move(message), offset, path);
}

// Reads the unexpected value far enough to name it: literals, strings and numbers are read whole,
// and may fail with their own syntax error first, while arrays and maps are named by their opening
// byte alone. With expected "a string" and the value true the message is "invalid type: boolean
// `true`, expected a string".
bool Reader::invalid_type(std::string_view expected, const PathNode& path) {
  std::string message = "invalid type: ";
  int c = peek();
  switch (c) {
    case 'n':
      ++p_;
      if (!parse_ident("ull", path)) return false;
      message += "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue", path)) return false;
      message += "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse", path)) return false;
      message += "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view text;
      if (!scan_string(text, path, false)) return false;
      message += "string ";
      append_debug_quoted(message, text);
      break;
    }
    case '[':
      message += "sequence";
      break;
    case '{':
      message += "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) {
        return syntax_peek(Syntax::ExpectedSomeValue, path);
      }
      bool positive = c != '-';
      if (!positive) ++p_;
      Number n;
      if (!parse_number(positive, n, path)) return false;
      append_unexpected_number(message, n);
      break;
    }
  }
  message += ", expected ";
  message.append(expected);
  return data_here(std::move(message), path);
}

// When positive is false the caller has already consumed '-', so start backs up one byte for
// from_chars to see the sign. Integers that fit a u64 become Unsigned. Negatives become Signed
// down to -2^63 and Float beyond that. Fractions, exponents and integers longer than a u64 go
// through from_chars.
bool Reader::parse_number(bool positive, Number& out, const PathNode& path) {
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return syntax_here(Syntax::EofWhileParsingValue, path);
  char first = *p_++;
  uint64_t significand = 0;
  bool long_integer = false;  // more digits than a u64 holds
  int64_t integer_digits = 1;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return syntax_peek(Syntax::InvalidNumber, path);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      auto digit = static_cast<uint64_t>(*p_ - '0');
      // kMax / 10 is 1844674407370955161 and kMax % 10 is 5, so that prefix followed by a 6
      // overflows. Later digits are still counted in integer_digits for the range estimate.
      if (!long_integer &&
          (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10))) {
        long_integer = true;
      }
      if (!long_integer) significand = significand * 10 + digit;
      ++integer_digits;
      ++p_;
    }
  } else {
    return syntax_here(Syntax::InvalidNumber, path);
  }

  bool is_float = long_integer;
  // Tracks whether every digit is zero, so that "0.000e999999999999" yields 0 instead of
  // NumberOutOfRange.
  bool all_zero = significand == 0 && !long_integer;
  int64_t fraction_leading_zeros = 0;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    bool seen_nonzero = false;
    while (p_ < end_ && is_digit(*p_)) {
      if (*p_ != '0') {
        seen_nonzero = true;
      } else if (!seen_nonzero) {
        ++fraction_leading_zeros;
      }
      ++p_;
    }
    if (p_ == digits) {
      return syntax_peek(p_ < end_ ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue, path);
    }
    if (seen_nonzero) all_zero = false;
    is_float = true;
  }
  int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool positive_exponent = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exponent = *p_++ == '+';
    if (p_ == end_) return syntax_here(Syntax::EofWhileParsingValue, path);
    char c = *p_++;
    if (!is_digit(c)) return syntax_here(Syntax::InvalidNumber, path);
    int32_t value = c - '0';
    while (p_ < end_ && is_digit(*p_)) {
      int32_t digit = *p_++ - '0';
      // Stops before the int32 exponent overflows; the remaining digits are skipped, and the
      // result's sign follows the mantissa's.
      if (value > (std::numeric_limits<int32_t>::max() - digit) / 10) {
        // An exponent this large means infinity or zero.
        if (!all_zero && positive_exponent) return syntax_here(Syntax::NumberOutOfRange, path);
        while (p_ < end_ && is_digit(*p_)) ++p_;
        out.kind = Number::Kind::Float;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      value = value * 10 + digit;
    }
    exponent = positive_exponent ? value : -static_cast<int64_t>(value);
    is_float = true;
  }

  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
    } else if (significand == 0) {
      out.kind = Number::Kind::Float;
      out.f = -0.0;
    } else if (significand <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      out.kind = Number::Kind::Signed;
      out.i = static_cast<int64_t>(0 - significand);
    } else {
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(significand);
    }
    return true;
  }

  out.kind = Number::Kind::Float;
  // Skips from_chars for a zero value, keeping the sign: "-0.0" gives -0.0.
  if (all_zero) {
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  double value = 0;
  auto result = std::from_chars(start, p_, value);
  // "1e400" has 1 integer digit and exponent 400, so magnitude 400 is out of range. "0.0001e-400"
  // has 3 leading fraction zeros, so magnitude -(3+1)-400 = -404 and the value becomes zero.
  if (result.ec == std::errc::result_out_of_range) {
    // Too large, or too small to be anything but zero: the decimal exponent of
    // the first significant digit tells which.
    int64_t magnitude =
        (first == '0' ? -(fraction_leading_zeros + 1) : integer_digits - 1) + exponent;
    if (magnitude > 0) return syntax_here(Syntax::NumberOutOfRange, path);
    value = positive ? 0.0 : -0.0;
  } else if (result.ec != std::errc() || result.ptr != p_) {
    return syntax_here(Syntax::InvalidNumber, path);
  }
  out.f = value;
  return true;
}

// With fewer than 4 bytes left the cursor moves to the end and EOF is reported. A bad digit is
// reported just after it.
bool Reader::decode_hex(uint32_t& out, const PathNode& path) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return syntax_here(Syntax::EofWhileParsingString, path);
  }
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(*p_++);
    if (v < 0) return syntax_here(Syntax::InvalidEscape, path);
    n = (n << 4) | static_cast<uint32_t>(v);
  }
  out = n;
  return true;
}

char* Reader::decode_unicode_escape(char* w, const PathNode& path) {
  uint32_t unit = 0;
  if (!decode_hex(unit, path)) return nullptr;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    syntax_here(Syntax::LoneLeadingSurrogateInHexEscape, path);
    return nullptr;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (p_ == end_) {
        syntax_here(Syntax::EofWhileParsingString, path);
        return nullptr;
      }
      if (*p_++ != expected) {
        syntax_here(Syntax::UnexpectedEndOfHexEscape, path);
        return nullptr;
      }
    }
    uint32_t trail = 0;
    if (!decode_hex(trail, path)) return nullptr;
    if (trail < 0xDC00 || trail > 0xDFFF) {
      syntax_here(Syntax::LoneLeadingSurrogateInHexEscape, path);
      return nullptr;
    }
    unit = (((unit - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000;
  }
  return put_utf8(w, unit);
}

bool Reader::valid_utf8(std::string_view text, const PathNode& path) {
  return is_valid_utf8(text) || syntax_here(Syntax::InvalidUnicodeCodePoint, path);
}

// The new size is the largest of double the old size, the bytes used plus `more`, and 4096. The
// bytes written so far are copied over and the new write position is returned, because the old
// buffer is freed here.
char* Reader::grow_scratch(char* w, size_t more) {
  size_t used = buffers_.scratch ? static_cast<size_t>(w - buffers_.scratch.get()) : 0;
  size_t size = std::max({buffers_.scratch_size * 2, used + more, size_t{4096}});
  // Default-initialised: its bytes are written before they are read.
  std::unique_ptr<char[]> bigger(new char[size]);
  if (used != 0) std::memcpy(bigger.get(), buffers_.scratch.get(), used);
  buffers_.scratch = std::move(bigger);
  buffers_.scratch_size = size;
  return buffers_.scratch.get() + used;
}

// Entered with p_ on the first stop byte of the string, run at the start of the plain bytes before
// it, and high the OR of those bytes' top bits. The result is a view into scratch, so it stays
// valid only until scratch is written again or regrown.
bool Reader::decode_string(std::string_view& text, const char* run, unsigned high,
                           const PathNode& path, bool skipping) {
  if (p_ == end_) return syntax_here(Syntax::EofWhileParsingString, path);
  // The loop keeps its positions in locals: a store through a char pointer
  // could change any member, which would then be read again at every step.
  const char* p = p_;
  const char* const end = end_;
  // Room for a block and an escape past the write position.
  constexpr std::ptrdiff_t kRoom = 32;
  auto plain = static_cast<size_t>(p - run);
  char* w = buffers_.scratch.get();
  if (buffers_.scratch_size < plain + kRoom) w = grow_scratch(w, plain + kRoom);
  char* limit = buffers_.scratch.get() + buffers_.scratch_size;
  if (plain != 0) std::memcpy(w, run, plain);
  w += plain;
  // Up to `last`, a block may be loaded at p and stored at w without a check:
  // the decoded text is never longer than its escaped form, so the room left
  // shrinks no faster than p advances. `run - 1`, the opening quote, makes the
  // first block work `last` out.
  const char* last = run - 1;
  HighBits blocks_high;
  for (;;) {
    // At a stop byte.
    char c = *p;
    if (c == '"') {
      p_ = p + 1;
      text =
          std::string_view(buffers_.scratch.get(), static_cast<size_t>(w - buffers_.scratch.get()));
      // UTF-8 is validated only when some copied byte had its top bit set. blocks_high also counts
      // bytes past a stop, which can only cause a check that passes on plain ASCII text.
      return (high | blocks_high.any()) == 0 || valid_utf8(text, path);
    }
    if (c != '\\') {
      // A control character: a skipped string reports it at its own offset.
      p_ = skipping ? p : p + 1;
      return syntax_here(Syntax::ControlCharacterWhileParsingString, path);
    }
    if (end - p < 2) {
      p_ = end;
      return syntax_here(Syntax::EofWhileParsingString, path);
    }
    char escaped = p[1];
    p += 2;
    if (char decoded = kUnescaped[static_cast<unsigned char>(escaped)]; decoded != 0) {
      *w++ = decoded;
    } else {
      p_ = p;
      if (escaped != 'u') return syntax_here(Syntax::InvalidEscape, path);
      w = decode_unicode_escape(w, path);
      if (w == nullptr) return false;
      p = p_;
    }
    // The plain bytes up to the next stop, a block at a time: the whole block
    // is copied, and only its bytes before a stop count.
    for (;;) {
      if (p > last) {
        // Restores at least kRoom bytes of room before last is computed again from the new limit.
        if (limit - w < kRoom) {
          w = grow_scratch(w, kRoom);
          limit = buffers_.scratch.get() + buffers_.scratch_size;
        }
        // Fewer bytes remain than one block: these are copied one at a time, and reaching the end
        // without a stop fails.
        if (end - p < TextBlock::kSize) {
          while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) {
            high |= static_cast<unsigned char>(*p) & 0x80u;
            *w++ = *p++;
          }
          if (p == end) {
            p_ = end;
            return syntax_here(Syntax::EofWhileParsingString, path);
          }
          break;
        }
        // last is the furthest p from which a whole block can be loaded without reading past the
        // body and stored without reaching the final kRoom bytes of scratch.
        last = p + std::min(end - p - TextBlock::kSize, limit - w - kRoom);
      }
      TextBlock block = TextBlock::load(p);
      block.store(w);
      blocks_high.add(block);
      // first_stop gives the index of the first stop byte in the block. The bytes stored after it
      // are overwritten later, because w advances only to the stop.
      if (unsigned stops = block.stops(); stops != 0) {
        int at = first_stop(stops);
        p += at;
        w += at;
        break;
      }
      p += TextBlock::kSize;
      w += TextBlock::kSize;
    }
  }
}

// Any number is accepted and converted to float.
bool Reader::read_f32(float& out, const PathNode& path) {
  Number n;
  if (!read_number(n, "f32", path)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = static_cast<float>(n.u);
      break;
    case Number::Kind::Signed:
      out = static_cast<float>(n.i);
      break;
    case Number::Kind::Float:
      out = static_cast<float>(n.f);
      break;
  }
  return true;
}

// Only an Unsigned of at most UINT32_MAX is accepted. 5000000000 and -1 both give "invalid value:
// integer `...`, expected u32", while a Float gives "invalid type: floating point `...`".
bool Reader::read_u32(uint32_t& out, const PathNode& path) {
  Number n;
  if (!read_number(n, "u32", path)) return false;
  if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(n.u);
    return true;
  }
  std::string message = n.kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
  append_unexpected_number(message, n);
  message += ", expected u32";
  return data_here(std::move(message), path);
}

// Checks the number grammar without converting, so a skipped number never fails on its range; for
// a negative number the caller has already consumed '-'. A bad first byte is consumed before it is
// reported.
bool Reader::skip_integer(const PathNode& path) {
  char c = p_ < end_ ? *p_ : '\0';
  if (c == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return syntax_peek(Syntax::InvalidNumber, path);
  } else if (c >= '1' && c <= '9') {
    ++p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    if (p_ < end_) ++p_;
    return syntax_here(Syntax::InvalidNumber, path);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return syntax_peek(Syntax::InvalidNumber, path);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return syntax_here(Syntax::InvalidNumber, path);
    if (!is_digit(*p_++)) return syntax_here(Syntax::InvalidNumber, path);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Returns 1 after a comma and 0 after the closing byte, having left the depth entered for the
// container. It returns -1 once a failure is recorded, using at_end when the input has ended.
int Reader::skip_separator(char close, Syntax at_end, Syntax otherwise, const PathNode& path) {
  skip_ws();
  int next = peek();
  if (next == ',') {
    ++p_;
    return 1;
  }
  if (next == close) {
    ++p_;
    leave();
    return 0;
  }
  syntax_peek(next < 0 ? at_end : otherwise, path);
  return -1;
}

// Checks a whole value without building anything; strings are scanned in skipping mode. enter and
// leave still count depth, so the nesting limit covers skipped parts. A comma before ']' fails
// here with ExpectedSomeValue, since ']' starts no value.
bool Reader::skip_value(const PathNode& path) {
  skip_ws();
  int c = peek();
  switch (c) {
    case 'n':
      ++p_;
      return parse_ident("ull", path);
    case 't':
      ++p_;
      return parse_ident("rue", path);
    case 'f':
      ++p_;
      return parse_ident("alse", path);
    case '-':
      ++p_;
      return skip_integer(path);
    case '"': {
      ++p_;
      std::string_view text;
      return scan_string(text, path, true);
    }
    case '[': {
      if (!enter(path)) return false;
      ++p_;
      skip_ws();
      if (peek() == ']') {
        ++p_;
        leave();
        return true;
      }
      if (peek() < 0) return syntax_peek(Syntax::EofWhileParsingList, path);
      for (;;) {
        if (!skip_value(path)) return false;
        int next =
            skip_separator(']', Syntax::EofWhileParsingList, Syntax::ExpectedListCommaOrEnd, path);
        if (next <= 0) return next == 0;
      }
    }
    case '{': {
      if (!enter(path)) return false;
      ++p_;
      skip_ws();
      if (peek() == '}') {
        ++p_;
        leave();
        return true;
      }
      for (;;) {
        skip_ws();
        int k = peek();
        if (k != '"') {
          return syntax_peek(k < 0 ? Syntax::EofWhileParsingObject : Syntax::KeyMustBeAString,
                             path);
        }
        ++p_;
        std::string_view key;
        if (!scan_string(key, path, true)) return false;
        skip_ws();
        if (peek() != ':') {
          return syntax_peek(peek() < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon,
                             path);
        }
        ++p_;
        if (!skip_value(path)) return false;
        int next = skip_separator('}', Syntax::EofWhileParsingObject,
                                  Syntax::ExpectedObjectCommaOrEnd, path);
        if (next <= 0) return next == 0;
      }
    }
    case -1:
      return syntax_peek(Syntax::EofWhileParsingValue, path);
    default:
      if (c >= '0' && c <= '9') return skip_integer(path);
      return syntax_peek(Syntax::ExpectedSomeValue, path);
  }
}

}  // namespace json_detail

using json_detail::PathNode;
using json_detail::read_whole;
using json_detail::Reader;
using json_detail::Syntax;

// Only whitespace may follow the value: for "1 2" the cursor stops at '2', offset 2, and
// TrailingCharacters is reported at column 3.
Result<JsonValue, JsonReadFailure> json_value_from_json(std::string_view json) {
  return read_whole<JsonValue>(json, [](Reader& r, const PathNode& root, JsonValue& value) {
    if (!r.parse_any(value, root)) return false;
    r.skip_ws();
    return r.peek() < 0 || r.syntax_peek(Syntax::TrailingCharacters, root);
  });
}

Result<JsonValue, JsonReadFailure> json_member_from_json(std::string_view json,
                                                         std::string_view key) {
  // For {"a":1,"b":2,"a":3} and key "a" the member is 3, because each matching member is parsed
  // into `member` in turn. A value that is no object is checked by drop_any, and `member` is left
  // as it was.
  return read_whole<JsonValue>(json, [key](Reader& r, const PathNode& root, JsonValue& member) {
    // The members are parts of one generic value, as for json_value_from_json.
    Reader::GenericValue whole = r.generic_value_at(root);
    r.skip_ws();
    if (r.peek() == '{') {
      if (!r.enter(root)) return false;
      // Consumes the '{'. visit_object returns with the cursor on the closing brace, which is
      // consumed below before the depth entered above is left.
      r.bump();
      bool ok = r.visit_object(root, [&](std::string_view name) {
        if (!r.colon(root)) return false;
        if (name != key) return r.drop_any(root.key_child(name));
        return r.parse_any(member, root.key_child(name));
      });
      if (!ok) return false;
      r.bump();
      r.leave();
    } else if (!r.drop_any(root)) {
      return false;
    }
    r.skip_ws();
    return r.peek() < 0 || r.syntax_peek(Syntax::TrailingCharacters, root);
  });
}

}  // namespace tollmark
