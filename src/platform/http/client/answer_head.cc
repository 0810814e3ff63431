#include "platform/http/client/answer_head.h"

#include <algorithm>

#include "platform/ascii.h"

namespace tollmark::http::detail {

namespace {

// Adds a field line (not empty, without its line end) to `headers`, or the
// folded continuation of the last one.
void add_field_line(Headers& headers, std::string_view line) {
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous value.
    auto more = trim_blanks(line);
    if (!more.empty()) {
      headers.back().value += ' ';
      headers.back().value += more;
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  Header header;
  header.name.reserve(colon);
  for (char c : trim_blanks(line.substr(0, colon))) header.name += ascii_lower(c);
  header.value = std::string(trim_blanks(line.substr(colon + 1)));
  headers.push_back(std::move(header));
}

// A "content-length" value (its blanks already trimmed): digits only, within
// 64 bits; nullopt for anything else.
std::optional<std::uint64_t> content_length_of(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// Calls `each` with every element of a comma-separated list, its blanks
// trimmed, until it returns true; whether one did.
template <class Each>
bool any_element(std::string_view value, Each each) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (each(trim_blanks(value.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool contains_token(std::string_view value, std::string_view token) {
  return any_element(value, [token](std::string_view element) { return iequals(element, token); });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a number at `at` as sscanf's "%<width>d" does: blanks skipped (the
// width counts from after them), a sign, then digits; false when no digit
// comes.
bool scan_number(std::string_view s, std::size_t& at, std::size_t width, int& value) {
  std::size_t i = at;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  const std::size_t end = std::min(s.size(), i + width);
  const bool negative = i < end && s[i] == '-';
  if (i < end && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t first = i;
  value = 0;
  // Only a status is used, so a long number need not be held exactly.
  for (; i < end && is_digit(s[i]); ++i) value = std::min(value, 100000) * 10 + (s[i] - '0');
  if (i == first) return false;
  if (negative) value = -value;
  at = i;
  return true;
}

std::string unsupported_version(int major, int minor) {
  return "Unsupported HTTP version (" + std::to_string(major) + "." + std::to_string(minor) +
         ") in response";
}

// Why a status line that read_status_line does not take is refused. curl
// reads it with sscanf(line, " HTTP/%1d.%1d%c%3d%c"), and one without a minor
// version also with "HTTP/%1[23] %d"; where that refuses the line, curl's text
// says why. Where curl takes it, the version or the status is not as written.
std::string refusal_of(std::string_view line) {
  int fields = 0, major = 0, minor = 0, code = 0;  // `fields`: what sscanf took
  char separator = 0, after_code = 0;
  std::size_t at = 5;
  if (line.substr(0, 5) == "HTTP/" && scan_number(line, at, 1, major)) {
    fields = 1;
    if (at < line.size() && line[at] == '.' && scan_number(line, ++at, 1, minor)) {
      fields = 2;
      if (at < line.size()) {
        separator = line[at++];
        fields = 3;
        if (scan_number(line, at, 3, code)) {
          fields = 4;
          if (at < line.size()) after_code = line[at];
        }
      }
    }
  }
  std::size_t after_major = 6;
  int ignored = 0;
  const bool major_only = fields == 1 && major >= 2 && (line[5] == '2' || line[5] == '3') &&
                          scan_number(line, after_major, line.size(), ignored);
  if (major_only) {
    minor = 0;
  } else if (is_digit(after_code) || (fields >= 4 && code < 100)) {
    return kBadStatus;
  }
  if (major_only || (fields >= 4 && separator == ' ')) {
    // curl also takes HTTP/2.0, which a connection of HTTP/1.1 never answers.
    if (major != 1 || minor > 1) return unsupported_version(major, minor);
    // Blanks before the version, or a status after blanks or past 599.
    return line.substr(0, 9) == (minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ") ? kBadStatus : kBadVersion;
  }
  // curl's text for the rest, also for a line whose version does not read at
  // all (fields == 0), which curl takes for a 200.
  return kBadVersion;
}

}  // namespace

bool AnswerHead::put_line(std::string_view line) {
  // curl hands a line over with its line end, and strips every CR and LF at
  // its end; the plain transport hands it over alike.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!begun_) {
    begun_ = true;
    return status_line(line);
  }
  if (!line.empty()) {
    add_field_line(headers_, line);
    return true;
  }
  done_ = true;
  return end();
}

bool AnswerHead::status_line(std::string_view line) {
  if (!iequals(line.substr(0, 5), "HTTP/")) return refuse(kWeirdReply);
  if (line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && (line[7] == '0' || line[7] == '1') &&
      line[8] == ' ' && is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11]) &&
      (line.size() == 12 || !is_digit(line[12]))) {
    const auto status =
        static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    if (status >= 100 && status <= 599) {
      if (status == 101) return refuse(kUnaskedSwitch);
      status_ = status;
      http10_ = line[7] == '0';
      return true;
    }
  }
  return refuse(refusal_of(line));
}

// One pass over the fields for every rule that reads them as a whole.
bool AnswerHead::end() {
  keep_alive_ = !http10_;
  bool listed = false, chunked = false, last_chunked = false;
  for (const Header& h : headers_) {
    if (h.name == "content-length") {
      auto value = content_length_of(h.value);
      if (!value || (length_ && *length_ != *value)) return refuse(kBadLength);
      length_ = value;
    } else if (h.name == "transfer-encoding") {
      listed = true;
      any_element(h.value, [&](std::string_view coding) {
        // An empty element of the list is no coding.
        if (!coding.empty()) {
          last_chunked = iequals(coding, "chunked");
          chunked = chunked || last_chunked;
        }
        return false;
      });
    } else if (h.name == "connection") {
      if (contains_token(h.value, "close")) keep_alive_ = false;
      if (http10_ && contains_token(h.value, "keep-alive")) keep_alive_ = true;
    }
  }
  coding_ = !listed        ? Coding::None
            : last_chunked ? Coding::Chunked
            : chunked      ? Coding::ChunkedNotLast
                           : Coding::UntilClose;
  if (coding_ == Coding::ChunkedNotLast && !is_interim()) return refuse(kChunkedNotLast);
  return true;
}

bool AnswerHead::is_redirect() const {
  return status_ >= 300 && status_ < 400 && find_header(headers_, "location") != nullptr;
}

bool AnswerHead::refuse(std::string why) {
  fault_ = std::move(why);
  return false;
}

}  // namespace tollmark::http::detail
