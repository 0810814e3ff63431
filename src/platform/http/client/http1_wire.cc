#include "platform/http/client/http1_wire.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/ascii.h"

namespace tollmark::http::detail {

std::string request_head(std::string_view method, std::string_view target,
                         std::string_view authority, const Headers& headers, bool with_body,
                         std::size_t body_size) {
  std::string head;
  head.reserve(128 + headers.size() * 48);
  head += method;
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\nHost: ";
  head += authority;
  head += "\r\n";
  bool has_accept = false;
  for (const auto& h : headers) {
    has_accept |= iequals(h.name, "accept");
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  if (!has_accept) head += "accept: */*\r\n";
  if (with_body) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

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

std::optional<std::uint64_t> content_length_of(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

namespace {

// One line from `data` at `at`, without its line end; nullopt until it is whole.
std::optional<std::string_view> line_at(std::string_view data, std::size_t at, std::size_t& next) {
  auto nl = data.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(at, nl - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  next = nl + 1;
  return line;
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

StatusLine read_status_line(std::string_view line) {
  StatusLine out;
  if (line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && (line[7] == '0' || line[7] == '1') &&
      line[8] == ' ' && is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11]) &&
      (line.size() == 12 || !is_digit(line[12]))) {
    const auto status =
        static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    if (status >= 100 && status <= 599) {
      out.status = status;
      out.http10 = line[7] == '0';
      return out;
    }
  }
  out.fault = refusal_of(line);
  return out;
}

Coding transfer_coding(const Headers& headers) {
  bool listed = false, chunked = false, last_chunked = false;
  for (const auto& h : headers) {
    if (h.name != "transfer-encoding") continue;
    listed = true;
    any_element(h.value, [&](std::string_view coding) {
      // An empty element of the list is no coding.
      if (!coding.empty()) {
        last_chunked = iequals(coding, "chunked");
        chunked = chunked || last_chunked;
      }
      return false;
    });
  }
  if (!listed) return Coding::None;
  if (last_chunked) return Coding::Chunked;
  return chunked ? Coding::ChunkedNotLast : Coding::UntilClose;
}

Fed ResponseParser::put(boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t used = 0;
    const bool head = stage_ == Stage::Head;
    Fed fed = head ? put_head(data, used) : put_body(data, used);
    buffer.consume(used);
    if (head || fed != Fed::NeedMore || used == 0 || buffer.size() == 0) return fed;
  }
}

bool ResponseParser::put_eof() {
  if (stage_ == Stage::Body && framing_ == Framing::UntilClose) {
    stage_ = Stage::Done;
    return true;
  }
  return stage_ == Stage::Done;
}

Fed ResponseParser::put_head(std::string_view data, std::size_t& used) {
  std::size_t at = 0, next = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    auto line = line_at(data, at, next);
    const std::size_t line_size = line ? next - at : data.size() - at;
    if (line_size >= kHeaderLineLimit) {
      passed = kHeaderLineLimit;
      return Fed::TooLarge;
    }
    if ((line ? next : data.size()) > kHeaderLimit) {
      passed = kHeaderLimit;
      return Fed::TooLarge;
    }
    if (!line) return Fed::NeedMore;
    at = next;
    if (line->empty()) break;
    lines.push_back(*line);
  }
  used = at;
  if (lines.empty() || !iequals(lines.front().substr(0, 5), "HTTP/")) return bad(kWeirdReply);
  StatusLine line = read_status_line(lines.front());
  if (!line.fault.empty()) return bad(std::move(line.fault));
  status = line.status;
  const bool http10 = line.http10;
  headers.clear();
  for (std::size_t i = 1; i < lines.size(); ++i) add_field_line(headers, lines[i]);
  return frame(http10);
}

Fed ResponseParser::frame(bool http10) {
  keep_alive_ = !http10;
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (h.name == "connection") {
      if (contains_token(h.value, "close")) keep_alive_ = false;
      if (http10 && contains_token(h.value, "keep-alive")) keep_alive_ = true;
    } else if (h.name == "content-length") {
      // Two lengths that differ leave the body's end unknown: curl would
      // take one of them and cut the body, or hand over part of the next.
      auto value = content_length_of(h.value);
      if (!value || (length && *length != *value)) return bad(kBadLength);
      length = value;
    }
  }
  if (status >= 100 && status < 200) {
    // An interim answer: the final one follows.
    stage_ = Stage::Done;
    return Fed::Done;
  }
  const Coding coding = transfer_coding(headers);
  if (coding == Coding::ChunkedNotLast) return bad(kChunkedNotLast);
  if (no_body_ || status == 204 || status == 304) {
    framing_ = Framing::None;
  } else if (coding == Coding::Chunked) {
    framing_ = Framing::Chunked;
  } else if (coding == Coding::UntilClose) {
    framing_ = Framing::UntilClose;
  } else if (length) {
    framing_ = Framing::Length;
    remaining_ = *length;
  } else {
    framing_ = Framing::UntilClose;
  }
  stage_ = Stage::Body;
  if (framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0)) {
    stage_ = Stage::Done;
    return Fed::Done;
  }
  return Fed::NeedMore;
}

void ResponseParser::take(std::string_view bytes) {
  body.append(bytes.data(), bytes.size());
  received += bytes.size();
}

Fed ResponseParser::bad(std::string why) {
  fault = std::move(why);
  return Fed::Bad;
}

Fed ResponseParser::put_body(std::string_view data, std::size_t& used) {
  if (stage_ == Stage::Done) return Fed::Done;
  if (framing_ == Framing::UntilClose) {
    take(data);
    used = data.size();
    return Fed::NeedMore;
  }
  if (framing_ == Framing::Length) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
    take(data.substr(0, n));
    used = n;
    remaining_ -= n;
    if (remaining_ > 0) return Fed::NeedMore;
    stage_ = Stage::Done;
    return Fed::Done;
  }
  const std::size_t before = body.size();
  Fed fed = chunks_.put(data, used, body);
  received += body.size() - before;
  if (fed == Fed::Bad) return bad(chunks_.fault());
  if (fed == Fed::Done) stage_ = Stage::Done;
  return fed;
}

Fed ChunkedBody::put(std::string_view data, std::size_t& used, std::string& out) {
  std::size_t at = 0;
  for (;;) {
    used = at;
    if (chunk_ == Chunk::Done) return Fed::Done;
    if (chunk_ == Chunk::Data) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - at));
      if (n == 0) return Fed::NeedMore;
      out.append(data.data() + at, n);
      at += n;
      remaining_ -= n;
      if (remaining_ == 0) chunk_ = Chunk::DataEnd;
      continue;
    }
    auto nl = data.find('\n', at);
    if (nl == std::string_view::npos) {
      // Past the bound already, whatever ends the line (a CR may be its last byte).
      if (line_.size() + (data.size() - at) > line_limit() + 1) return Fed::Bad;
      line_.append(data.data() + at, data.size() - at);
      used = data.size();
      return Fed::NeedMore;
    }
    std::string_view line = data.substr(at, nl - at);
    if (!line_.empty()) {
      line_.append(line.data(), line.size());
      line = line_;
    }
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > line_limit()) return Fed::Bad;
    Fed fed = take_line(line);
    line_.clear();
    if (fed != Fed::NeedMore) {
      used = at;
      return fed;
    }
  }
}

Fed ChunkedBody::bad(const char* why) {
  fault_ = why;
  return Fed::Bad;
}

std::size_t ChunkedBody::line_limit() const {
  return chunk_ == Chunk::Trailer ? kTrailerLineLimit - 3 : kHeaderLimit;
}

Fed ChunkedBody::take_line(std::string_view line) {
  switch (chunk_) {
    case Chunk::Size: {
      std::string_view size = line.substr(0, line.find(';'));
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
      // curl takes at most 16 hex digits, leading zeros included.
      if (size.empty() || size.size() > 16) return Fed::Bad;
      std::uint64_t n = 0;
      for (char c : size) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return Fed::Bad;
        n = n * 16 + static_cast<unsigned>(digit);
      }
      // curl reads the size into a signed 64-bit value; a larger one is no size.
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return bad(kBadChunkSize);
      remaining_ = n;
      chunk_ = n == 0 ? Chunk::Trailer : Chunk::Data;
      return Fed::NeedMore;
    }
    case Chunk::DataEnd:
      if (!line.empty()) return Fed::Bad;
      chunk_ = Chunk::Size;
      return Fed::NeedMore;
    case Chunk::Trailer:
      // Trailers are not part of the answer's header; the empty line ends the body.
      if (!line.empty()) return Fed::NeedMore;
      chunk_ = Chunk::Done;
      return Fed::Done;
    case Chunk::Data:
    case Chunk::Done:
      break;
  }
  return Fed::NeedMore;
}

}  // namespace tollmark::http::detail
