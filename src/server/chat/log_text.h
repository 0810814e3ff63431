#pragma once
// How the chat roads write into their log lines: under one target, with
// outside text (model names, bodies, error texts, URLs) escaped and bounded,
// a client error with its causes, and the time a step took.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark {

namespace http {
class HttpClientError;
}

// The log target of every chat road.
inline constexpr std::string_view kServerTarget = "tollmark::server";

// The client error's own text, then " → " and the text of each cause in turn.
std::string error_chain(const http::HttpClientError& error);

// How much of a text from outside one log line may show, counted before
// escaping: enough for any real model name, and for the gist of a body, an
// error text or a URL.
inline constexpr std::size_t kLogNameLimit = 256;
inline constexpr std::size_t kLogTextLimit = 4096;

// Text from a request or an answer made safe for a log line: control
// characters, the controls of text direction (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) and bytes that are not UTF-8 are written
// as escapes, so that a client can neither start a new line, nor send a
// terminal sequence, nor make a line display other than what it holds. Printable
// text, non-ASCII included, is kept as it is. Past `limit` bytes the text is
// cut, never inside a UTF-8 sequence, and "…[N more bytes]" marks the cut, so
// that a line stays readable (and bounded, escapes included) whatever was sent.
std::string log_text(std::string_view text, std::size_t limit);

// Seconds since `start`, for the log lines.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace tollmark
