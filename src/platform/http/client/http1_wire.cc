/*
 * Writes an HTTP/1.1 request head and reads an answer in pieces as they arrive.
 * ResponseParser::put feeds a flat_buffer to put_head, which hands whole lines to AnswerHead until
 * the head is done; frame() then picks how the body ends, and put_body takes body bytes by length,
 * until the connection closes, or through ChunkedBody. Each step reports how many bytes it took,
 * and put consumes just those, so a line cut by a read stays in the buffer for the next call.
 * ChunkedBody instead keeps a cut line in line_, and put_eof must be called when the connection
 * ends to finish an until-close body.
 */
#include "platform/http/client/http1_wire.h"

#include <algorithm>
#include <optional>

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
    // An empty value goes out as "name:" with no space after the colon.
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  // The check is case-insensitive, so a caller's "Accept" of any casing suppresses the default.
  if (!has_accept) head += "accept: */*\r\n";
  if (with_body) {
    head += "Content-Length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

namespace {

// One line from `data` at `at`, with its line end; nullopt until it is whole.
std::optional<std::string_view> line_at(std::string_view data, std::size_t at, std::size_t& next) {
  auto nl = data.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  next = nl + 1;
  return data.substr(at, next - at);
}

}  // namespace

Fed ResponseParser::put(boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t used = 0;
    const bool head = stage_ == Stage::Head;
    Fed fed = head ? put_head(data, used) : put_body(data, used);
    buffer.consume(used);
    // A head pass always returns, even when the head is done, so the caller sees the header before
    // any body is read; body passes repeat only while bytes remain and the last pass took some.
    if (head || fed != Fed::NeedMore || used == 0 || buffer.size() == 0) return fed;
  }
}

bool ResponseParser::put_eof() {
  // Only a body framed by the connection's end ends cleanly here; any other answer is either done
  // already or cut.
  if (stage_ == Stage::Body && framing_ == Framing::UntilClose) {
    stage_ = Stage::Done;
    return true;
  }
  return stage_ == Stage::Done;
}

Fed ResponseParser::put_head(std::string_view data, std::size_t& used) {
  // Each line is taken as soon as it is whole, so that a refusal comes with
  // the line that shows it, as it does through curl.
  std::size_t at = 0, next = 0;
  for (;;) {
    auto line = line_at(data, at, next);
    // An unfinished line counts the rest of `data`, so it is refused as soon as it reaches the
    // bound, before its line feed arrives; with >=, a line of exactly kHeaderLineLimit bytes is
    // refused too.
    const std::size_t line_size = line ? next - at : data.size() - at;
    if (line_size >= kHeaderLineLimit) {
      passed = kHeaderLineLimit;
      return Fed::TooLarge;
    }
    // `next` counts from the start of `data`, so this includes the lines already taken in this
    // call plus the current one.
    if (head_size_ + (line ? next : data.size()) > kHeaderLimit) {
      passed = kHeaderLimit;
      return Fed::TooLarge;
    }
    if (!line) break;
    at = next;
    if (!head_.put_line(*line)) return bad(head_.fault());
    if (head_.is_done()) break;
  }
  // A partial line is left unused in the buffer, to be read again whole.
  used = at;
  head_size_ += at;
  return head_.is_done() ? frame() : Fed::NeedMore;
}

Fed ResponseParser::frame() {
  if (head_.is_interim()) {
    // An interim answer: the final one follows.
    stage_ = Stage::Done;
    return Fed::Done;
  }
  const Coding coding = head_.coding();
  const unsigned status = head_.status();
  // With 204 or 304, or when skip(true) was called, no body is read whatever the headers say.
  if (no_body_ || status == 204 || status == 304) {
    framing_ = Framing::None;
  } else if (coding == Coding::Chunked) {
    framing_ = Framing::Chunked;
  } else if (coding == Coding::UntilClose) {
    framing_ = Framing::UntilClose;
  } else if (auto length = head_.length()) {
    framing_ = Framing::Length;
    remaining_ = *length;
  } else {
    framing_ = Framing::UntilClose;
  }
  stage_ = Stage::Body;
  // A Content-Length of 0 ends the answer here, with no body pass.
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
    // With remaining_ 10 and 25 bytes in `data`, 10 are taken and 15 stay in the buffer, as they
    // are not this body's.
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
  // Only the decoded chunk bytes count, not size lines or trailers.
  received += body.size() - before;
  if (fed == Fed::Bad) return bad(chunks_.fault());
  if (fed == Fed::Done) stage_ = Stage::Done;
  return fed;
}

Fed ChunkedBody::put(std::string_view data, std::size_t& used, std::string& out) {
  std::size_t at = 0;
  for (;;) {
    // Set at the top of each pass, so a Done reports the bytes through the body's end and nothing
    // past it.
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
    // A bare LF ends a line as well as CR LF.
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
  // The 3 leaves room for CR LF and the terminating zero in curl's trailer buffer.
  return chunk_ == Chunk::Trailer ? kTrailerLineLimit - 3 : kHeaderLimit;
}

Fed ChunkedBody::take_line(std::string_view line) {
  switch (chunk_) {
    case Chunk::Size: {
      // Chunk extensions after ';' are ignored, and trailing spaces and tabs are trimmed.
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
      // The chunk's data must be followed by an empty line, its CR LF alone.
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
