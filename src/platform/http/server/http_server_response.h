#pragma once
// Internal to the HTTP server: what becomes of a request once it has been
// read, the same on both protocols. The handler is called here, its
// response's status and body rules are settled here, and a streamed body is
// pumped here from its source into the protocol's sink. A protocol keeps only
// its framing (how the head and the bytes go on the wire) and its flow
// control (when its client has taken them).
//
// A sink is one response's way out, an HTTP/1.1 connection or an HTTP/2
// stream, with these members:
//   bool gone() const;  the client has gone (its connection or its stream
//       ended); a response whose client has gone fails nobody, and nothing
//       is logged as failing for it
//   Step send(const ResponseHead&, std::string& body);  the head and a whole
//       body (not sent when the head says no_body), which the sink may take
//       and which lives until the step is done
//   Step start(const ResponseHead&);  the head of a streamed body
//   asio::awaitable<R> take(std::string& chunk, Clock::time_point deadline);
//       one chunk, never empty, which the sink may take and which lives
//       until the step is done; and
//   Taken taken(R result, Clock::time_point deadline) const;  what that came
//       to: Yes once the client has taken the chunk (handed to the socket,
//       or within its flow-control window), Late when it had not by
//       `deadline`, Failed when it cannot be sent
//   Step end();  the streamed body has ended normally
//   bool failed();  the response did not go out whole: what the protocol
//       does then (HTTP/2 resets the stream unless its client has gone;
//       HTTP/1.1 leaves it to the caller, which drops the connection); false
// where a Step is the write of a sink that waits for its socket (HTTP/1.1:
// asio::awaitable<error_code>, which went through without an error) or the
// bool of one that hands everything on at once (HTTP/2: to nghttp2; true when
// it went through); the sink says which with kWrites. Sinks are template
// parameters, and their steps awaitables of their sockets or windows rather
// than coroutines of their own, because coroutine frames cost more than
// anything else of a short response, and one a chunk more than the rest of
// a chunk's relay.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/http/server/http_server_connection.h"

namespace tollmark::http::detail {

// A response's head as both protocols write it.
struct ResponseHead {
  unsigned status = 200;  // a final status (final_status)
  // The handler's, those that is_sent_header lets through.
  const Headers& headers;
  // A HEAD request, or a status whose response never has a body: not a byte
  // of body goes out, whatever the head says of it.
  bool no_body = false;
  // The head says how the body is framed (its length, or that it is chunked);
  // a 204's says nothing of a body.
  bool framed = true;
};

ResponseHead settle_head(const Response& response, const Request& request);

// Whether a header of the handler's goes out: none that could break the
// message or that the server writes itself. `has_date` notes a "date" among
// those that do; when none did, the server adds its own.
inline bool is_sent_header(const Header& h, bool& has_date) {
  if (is_framing_header(h.name) || !is_sendable_header(h)) return false;
  if (!has_date && iequals(h.name, "date")) has_date = true;
  return true;
}

enum class Taken { Yes, Late, Failed };

void log_handler_failure(const std::exception& e);
void log_body_error(const Chunk& chunk);

// Pulls the source into the sink, the next chunk only once the sink has taken
// the last; false when the body did not end normally.
template <class Sink>
boost::asio::awaitable<bool> pump(BodySource& source, Sink& sink) {
  for (;;) {
    Chunk chunk;
    try {
      chunk = co_await source.next();
    } catch (const std::exception& e) {
      chunk = Chunk{Chunk::Kind::Error, e.what()};
    }
    if (sink.gone()) co_return false;
    switch (chunk.kind) {
      case Chunk::Kind::Data: {
        if (chunk.data.empty()) continue;  // an empty chunk would end the body
        const auto deadline = source.deadline();
        auto result = co_await sink.take(chunk.data, deadline);
        const Taken taken = sink.taken(result, deadline);
        if (taken == Taken::Yes) continue;
        if (taken == Taken::Late) {
          // The client did not take it by the source's deadline: the source
          // says how it ended, and the body ends there.
          try {
            (void)co_await source.next();
          } catch (const std::exception&) {
          }
        }
        co_return false;
      }
      case Chunk::Kind::End:
        if constexpr (Sink::kWrites) {
          auto failed = co_await sink.end();
          co_return !failed;
        } else {
          co_return sink.end();
        }
      case Chunk::Kind::Error:
        log_body_error(chunk);
        co_return false;
    }
  }
}

// Answers one request through `sink`: with the handler's response or, for a
// request that the server refuses itself, with `refusal` as the status of an
// empty response. A handler that throws is logged ("request handler
// failed"), unless its client has gone. True when the response went out
// whole; otherwise the sink's failed() says what becomes of the connection
// or stream and gives false: there was no response (the handler gave none,
// or failed), the client has gone, or the response failed on its way. The
// sink is the coroutine's own, so that what it holds lives as long as the
// answer.
template <class Sink>
boost::asio::awaitable<bool> respond(const Handler& handler, Request& request, Sink sink,
                                     unsigned refusal = 0) {
  std::optional<Response> response;
  if (refusal != 0) {
    response.emplace().status = refusal;
  } else {
    try {
      response = co_await handler(request);
    } catch (const std::exception& e) {
      if (!sink.gone()) log_handler_failure(e);
    }
  }
  if (!response || sink.gone()) co_return sink.failed();
  const ResponseHead head = settle_head(*response, request);
  bool sent = false;
  if (!response->stream) {
    if constexpr (Sink::kWrites) {
      auto failed = co_await sink.send(head, response->body);
      sent = !failed;
    } else {
      sent = sink.send(head, response->body);
    }
    co_return sent ? true : sink.failed();
  }
  std::unique_ptr<BodySource> source = std::move(response->stream);
  if constexpr (Sink::kWrites) {
    auto failed = co_await sink.start(head);
    sent = !failed;
  } else {
    sent = sink.start(head);
  }
  if (!sent) co_return sink.failed();
  if (head.no_body) co_return true;
  sent = co_await pump(*source, sink);
  co_return sent ? true : sink.failed();
}

}  // namespace tollmark::http::detail
