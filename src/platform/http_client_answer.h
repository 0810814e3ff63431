#pragma once
// Internal to the HTTP client: the reading of an answer on a plain
// connection, apart so that it can be fuzzed.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/http_client_plain.h"

namespace tollmark::http::detail {

// curl's bound on an answer's header block.
inline constexpr std::uint32_t kHeaderLimit = 300 * 1024;

enum class Fed { NeedMore, Done, Bad, TooLarge };

// Reads an answer as curl does, no stricter: lines may end in a bare line
// feed, header values may hold any byte but the line's end, and the body is
// framed by "transfer-encoding: chunked", else "content-length", else the
// end of the connection.
class ResponseParser {
 public:
  unsigned status = 0;
  Headers headers;
  std::string body;            // body bytes that the reader has not taken yet
  std::uint64_t received = 0;  // body bytes in all

  void skip(bool no_body) { no_body_ = no_body; }
  bool is_header_done() const { return stage_ != Stage::Head; }
  bool is_done() const { return stage_ == Stage::Done; }
  // Whether the connection can carry another request once this answer is done.
  bool keep_alive() const { return keep_alive_ && framing_ != Framing::UntilClose; }

  // Takes what it can of `buffer`.
  Fed put(boost::beast::flat_buffer& buffer) {
    for (;;) {
      auto data = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t used = 0;
      const bool head = stage_ == Stage::Head;
      Fed fed = head ? put_head(data, used) : put_body(data, used);
      buffer.consume(used);
      // The header alone first: the body is read when it is asked for.
      if (head || fed != Fed::NeedMore || used == 0 || buffer.size() == 0) return fed;
    }
  }

  // The connection ended: the end of a body that runs until then, else a cut.
  bool put_eof() {
    if (stage_ == Stage::Body && framing_ == Framing::UntilClose) {
      stage_ = Stage::Done;
      return true;
    }
    return stage_ == Stage::Done;
  }

 private:
  enum class Stage { Head, Body, Done };
  enum class Framing { None, Length, Chunked, UntilClose };
  enum class Chunk { Size, Data, DataEnd, Trailer };

  // One line from `data` at `at`, without its line end; nullopt until it is whole.
  static std::optional<std::string_view> line_at(std::string_view data, std::size_t at,
                                                 std::size_t& next) {
    auto nl = data.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    next = nl + 1;
    return line;
  }

  Fed put_head(std::string_view data, std::size_t& used) {
    std::size_t at = 0, next = 0;
    std::vector<std::string_view> lines;
    for (;;) {
      auto line = line_at(data, at, next);
      if (!line) return data.size() > kHeaderLimit ? Fed::TooLarge : Fed::NeedMore;
      if (next > kHeaderLimit) return Fed::TooLarge;
      at = next;
      if (line->empty()) break;
      lines.push_back(*line);
    }
    used = at;
    if (lines.empty()) return Fed::Bad;
    std::string_view first = lines.front();
    if (first.substr(0, 7) != "HTTP/1." || first.size() < 12 || first[8] != ' ') return Fed::Bad;
    const bool http10 = first[7] == '0';
    status = 0;
    for (char c : first.substr(9, 3)) {
      if (c < '0' || c > '9') return Fed::Bad;
      status = status * 10 + static_cast<unsigned>(c - '0');
    }
    headers.clear();
    for (std::size_t i = 1; i < lines.size(); ++i) add_field_line(headers, lines[i]);
    return frame(http10);
  }

  Fed frame(bool http10) {
    keep_alive_ = !http10;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (const auto& h : headers) {
      if (h.name == "connection") {
        if (contains_token(h.value, "close")) keep_alive_ = false;
        if (http10 && contains_token(h.value, "keep-alive")) keep_alive_ = true;
      } else if (h.name == "transfer-encoding") {
        chunked = ends_in_chunked(h.value);
      } else if (h.name == "content-length" && !length) {
        std::uint64_t n = 0;
        if (h.value.empty()) return Fed::Bad;
        for (char c : h.value) {
          if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return Fed::Bad;
          n = n * 10 + static_cast<unsigned>(c - '0');
        }
        length = n;
      }
    }
    if (status >= 100 && status < 200) {
      // An interim answer: the final one follows.
      stage_ = Stage::Done;
      return Fed::Done;
    }
    if (no_body_ || status == 204 || status == 304) {
      framing_ = Framing::None;
    } else if (chunked) {
      framing_ = Framing::Chunked;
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

  void take(std::string_view bytes) {
    body.append(bytes.data(), bytes.size());
    received += bytes.size();
  }

  Fed put_body(std::string_view data, std::size_t& used) {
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
    return put_chunked(data, used);
  }

  Fed put_chunked(std::string_view data, std::size_t& used) {
    std::size_t at = 0;
    for (;;) {
      used = at;
      if (chunk_ == Chunk::Data) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - at));
        if (n == 0) return Fed::NeedMore;
        take(data.substr(at, n));
        at += n;
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = Chunk::DataEnd;
        continue;
      }
      std::size_t next = 0;
      auto line = line_at(data, at, next);
      if (!line) return data.size() - at > kHeaderLimit ? Fed::Bad : Fed::NeedMore;
      at = next;
      used = at;
      switch (chunk_) {
        case Chunk::Size: {
          std::string_view size = line->substr(0, line->find(';'));
          while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) {
            size.remove_suffix(1);
          }
          if (size.empty()) return Fed::Bad;
          std::uint64_t n = 0;
          for (char c : size) {
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0 || n > (UINT64_MAX >> 4)) return Fed::Bad;
            n = n * 16 + static_cast<unsigned>(digit);
          }
          remaining_ = n;
          chunk_ = n == 0 ? Chunk::Trailer : Chunk::Data;
          break;
        }
        case Chunk::DataEnd:
          if (!line->empty()) return Fed::Bad;
          chunk_ = Chunk::Size;
          break;
        case Chunk::Trailer:
          if (line->empty()) {
            stage_ = Stage::Done;
            return Fed::Done;
          }
          break;  // trailers are not part of the header
        case Chunk::Data:
          break;
      }
    }
  }

  static bool contains_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (iequals(trim_blanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return false;
  }

  static bool ends_in_chunked(std::string_view value) {
    auto comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    return contains_token(last, "chunked");
  }

  bool no_body_ = false;
  Stage stage_ = Stage::Head;
  Framing framing_ = Framing::None;
  Chunk chunk_ = Chunk::Size;
  std::uint64_t remaining_ = 0;
  bool keep_alive_ = true;
};

}  // namespace tollmark::http::detail
