#pragma once
// The body of every streamed reply: passes the chunks of a chat service's
// streamed answer on to the client exactly as they arrive and, on the side,
// reads the server-sent-events lines that pass through (`SseUsageReader`) and
// adds the token usage of their "data:" lines to `Stats`. It logs one line
// when the answer ends or fails.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client/http_client.h"
#include "platform/http/server/http_server.h"
#include "server/chat/answer.h"
#include "server/locked.h"
#include "server/stats.h"

namespace tollmark {

class UsageScanner final : public http::BodySource {
 public:
  // `model` names the entry of `per_model` that the usage goes to; `local`
  // picks the local model's stream counters over the remote ones.
  UsageScanner(http::ClientResponse inner, std::shared_ptr<Locked<Stats>> stats, std::string model,
               bool local);

  // A data chunk unchanged, the end, or an error that ends the client's body
  // abnormally. After the end or an error every call gives the same again.
  boost::asio::awaitable<http::Chunk> next() override;
  // The answer's own: its total time-out.
  std::chrono::steady_clock::time_point deadline() const override { return inner_.deadline(); }

 private:
  void count(const Usage& usage);
  float elapsed_seconds() const;

  SseUsageReader reader_;
  std::string model_;
  std::string shown_model_;  // the model as log lines write it
  std::chrono::steady_clock::time_point started_;
  http::ClientResponse inner_;  // owned: dropping the scanner cancels the transfer
  std::shared_ptr<Locked<Stats>> stats_;
  uint64_t bytes_ = 0;
  bool local_;
  bool finished_ = false;
  http::Chunk::Kind final_kind_ = http::Chunk::Kind::End;
  std::vector<Usage> found_;  // reused between chunks
};

}  // namespace tollmark
