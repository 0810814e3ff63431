#include "server/chat/stream_body.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "log_capture.h"

namespace tollmark {
namespace {

using test::LogCapture;

std::string usage_json(uint64_t prompt, uint64_t completion) {
  return R"({"id":"c1","choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) +
         R"(,"completion_tokens":)" + std::to_string(completion) + "}}";
}

// The scanner over a real answer of the stand-in service.
class UsageScannerTest : public http::HttpClientTest {
 protected:
  void SetUp() override { ASSERT_TRUE(LogCapture::instance().installed()); }

  std::unique_ptr<UsageScanner> scanner_for(const test::ScriptedResponse& response,
                                            const std::string& model, bool local,
                                            http::ClientSettings settings = {}) {
    service.enqueue(response);
    auto client = make_client(settings);
    auto sent = send(client, post(service.url("/v1/chat/completions")));
    if (!sent) {
      ADD_FAILURE() << sent.error().text();
      return nullptr;
    }
    return std::make_unique<UsageScanner>(std::move(sent).value(), stats, model, local);
  }

  struct Relayed {
    std::string data;
    std::size_t data_chunks = 0;
    http::Chunk::Kind last = http::Chunk::Kind::End;
  };
  Relayed relay(UsageScanner& scanner) {
    Relayed out;
    for (;;) {
      http::Chunk chunk = loop.run(scanner.next());
      if (chunk.kind != http::Chunk::Kind::Data) {
        out.last = chunk.kind;
        return out;
      }
      EXPECT_FALSE(chunk.data.empty());
      out.data += chunk.data;
      ++out.data_chunks;
    }
  }

  static test::ScriptedResponse chunked(
      std::vector<std::string> pieces, test::ResponseEnd end,
      std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    test::ScriptedResponse response;
    response.headers = {{"content-type", "text/event-stream"}};
    for (auto& piece : pieces) response.chunks.push_back({std::move(piece), gap});
    response.end = end;
    return response;
  }

  std::shared_ptr<Locked<Stats>> stats = std::make_shared<Locked<Stats>>();
};

TEST_F(UsageScannerTest, RelaysEveryByteAndCountsUsageSplitAcrossChunks) {
  // The usage line is cut in three, each piece sent on its own after a pause.
  std::string line = "data: " + usage_json(120, 34) + "\n\n";
  auto scanner = scanner_for(chunked({"data: {\"choices\":[]}\n\n", line.substr(0, 9),
                                      line.substr(9, 30), line.substr(39), "data: [DONE]\n\n"},
                                     test::ResponseEnd::Complete, std::chrono::milliseconds(20)),
                             "scanner-split-model", false);
  ASSERT_TRUE(scanner);
  Relayed relayed = relay(*scanner);
  EXPECT_EQ(relayed.last, http::Chunk::Kind::End);
  EXPECT_EQ(relayed.data, "data: {\"choices\":[]}\n\n" + line + "data: [DONE]\n\n");
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.remote_stream_input_tokens, 120u);
    EXPECT_EQ(s.remote_stream_output_tokens, 34u);
    EXPECT_EQ(s.llm_stream_input_tokens, 0u);
    EXPECT_EQ(s.per_model.at("scanner-split-model").input_tokens, 120u);
    EXPECT_EQ(s.per_model.at("scanner-split-model").output_tokens, 34u);
    EXPECT_EQ(s.per_model.at("scanner-split-model").stream_requests, 0u);
    EXPECT_EQ(s.remote_stream_requests, 0u);
    EXPECT_EQ(s.stream_mid_errors, 0u);
  });
  // The end is given again without a second completion line.
  EXPECT_EQ(loop.run(scanner->next()).kind, http::Chunk::Kind::End);
  auto lines = LogCapture::instance().lines_with("model=scanner-split-model ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO tollmark::server: Stream complete (model=scanner-split-model "
                          "elapsed="),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s bytes=" + std::to_string(relayed.data.size()) + ")"))
      << lines[0];
}

TEST_F(UsageScannerTest, LocalStreamsCountIntoTheLocalModelCounters) {
  auto scanner =
      scanner_for(chunked({"data: " + usage_json(5, 6) + "\n", "data: " + usage_json(1, 2) + "\n"},
                          test::ResponseEnd::Complete),
                  "scanner-local-model", true);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(relay(*scanner).last, http::Chunk::Kind::End);
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.llm_stream_input_tokens, 6u);
    EXPECT_EQ(s.llm_stream_output_tokens, 8u);
    EXPECT_EQ(s.remote_stream_input_tokens, 0u);
    EXPECT_EQ(s.remote_stream_output_tokens, 0u);
    EXPECT_EQ(s.per_model.at("scanner-local-model").input_tokens, 6u);
    EXPECT_EQ(s.per_model.at("scanner-local-model").output_tokens, 8u);
  });
}

TEST_F(UsageScannerTest, ACutAnswerEndsInAnErrorCountedAndLoggedOnce) {
  auto scanner = scanner_for(
      chunked({"data: " + usage_json(7, 8) + "\n", "data: {\"choi"}, test::ResponseEnd::Cut),
      "scanner-cut-model", false);
  ASSERT_TRUE(scanner);
  Relayed relayed = relay(*scanner);
  EXPECT_EQ(relayed.last, http::Chunk::Kind::Error);
  EXPECT_EQ(relayed.data, "data: " + usage_json(7, 8) + "\ndata: {\"choi");
  EXPECT_EQ(loop.run(scanner->next()).kind, http::Chunk::Kind::Error);
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 1u);
    EXPECT_EQ(s.remote_stream_input_tokens, 7u);
  });
  auto lines = LogCapture::instance().lines_with("model=scanner-cut-model ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string head =
      " ERROR tollmark::server: Stream mid-response disconnect (model=scanner-cut-model elapsed=";
  EXPECT_NE(lines[0].find(head), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("s bytes=" + std::to_string(relayed.data.size()) +
                          " connect=false timeout=false): "),
            std::string::npos)
      << lines[0];
}

TEST_F(UsageScannerTest, TheTotalTimeOutInMidAnswerIsAMidStreamError) {
  http::ClientSettings settings;
  settings.total_timeout = std::chrono::milliseconds(400);
  auto scanner = scanner_for(chunked({"data: {}\n"}, test::ResponseEnd::Stall),
                             "scanner-timeout-model", true, settings);
  ASSERT_TRUE(scanner);
  Relayed relayed = relay(*scanner);
  EXPECT_EQ(relayed.last, http::Chunk::Kind::Error);
  EXPECT_EQ(relayed.data, "data: {}\n");
  stats->read([](const Stats& s) { EXPECT_EQ(s.stream_mid_errors, 1u); });
  auto lines = LogCapture::instance().lines_with("model=scanner-timeout-model ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bytes=9 connect=false timeout=true): "), std::string::npos) << lines[0];
}

TEST_F(UsageScannerTest, DroppingTheScannerClosesTheUpstreamTransferSilently) {
  auto scanner =
      scanner_for(chunked({"data: " + usage_json(3, 3) + "\n"}, test::ResponseEnd::Stall),
                  "scanner-dropped-model", false);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(loop.run(scanner->next()).kind, http::Chunk::Kind::Data);
  scanner.reset();
  EXPECT_TRUE(test::StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
  EXPECT_TRUE(LogCapture::instance().lines_with("model=scanner-dropped-model ").empty());
  stats->read([](const Stats& s) {
    EXPECT_EQ(s.stream_mid_errors, 0u);
    EXPECT_EQ(s.remote_stream_input_tokens, 3u);
  });
}

TEST_F(UsageScannerTest, AWaitCancelledBecauseTheClientLeftIsNeitherLoggedNorCounted) {
  auto scanner = scanner_for(chunked({"data: {}\n"}, test::ResponseEnd::Stall),
                             "scanner-cancelled-model", false);
  ASSERT_TRUE(scanner);
  EXPECT_EQ(loop.run(scanner->next()).kind, http::Chunk::Kind::Data);
  // The next wait never ends by itself: the upstream stalls. The server emits
  // terminal cancellation into it, as when its client goes away; until the wait
  // has begun a signal finds nothing to cancel, so it is sent again.
  auto strand = boost::asio::make_strand(loop.io);
  boost::asio::cancellation_signal signal;
  auto pending = boost::asio::co_spawn(
      strand, scanner->next(),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pending.get().kind, http::Chunk::Kind::Error);
  EXPECT_TRUE(test::StandInService::wait_until([&] { return service.aborted_responses() == 1; }));
  EXPECT_TRUE(LogCapture::instance().lines_with("model=scanner-cancelled-model ").empty());
  stats->read([](const Stats& s) { EXPECT_EQ(s.stream_mid_errors, 0u); });
}

}  // namespace
}  // namespace tollmark
