#include "server/usage_scanner.h"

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

std::vector<StreamUsage> feed_all(const std::vector<std::string_view>& chunks) {
  SseUsageReader reader;
  std::vector<StreamUsage> found;
  for (std::string_view chunk : chunks) reader.feed(chunk, found);
  return found;
}

struct LineCase {
  const char* name;
  std::string line;
  std::optional<StreamUsage> expected;
};

TEST(UsageOfLine, ReadsOnlyDataLinesWithTwoIntegerCounts) {
  const std::vector<LineCase> cases = {
      {"blank after colon", "data: " + usage_json(3, 4), StreamUsage{3, 4}},
      {"no blank after colon", "data:" + usage_json(3, 4), StreamUsage{3, 4}},
      {"carriage return before the feed", "data: " + usage_json(3, 4) + "\r", StreamUsage{3, 4}},
      {"two blanks: the second is JSON whitespace", "data:  " + usage_json(3, 4),
       StreamUsage{3, 4}},
      {"done", "data: [DONE]", std::nullopt},
      {"done without blank", "data:[DONE]", std::nullopt},
      {"done after two blanks is not JSON", "data:  [DONE]", std::nullopt},
      {"event line", "event: usage", std::nullopt},
      {"comment line", ": " + usage_json(3, 4), std::nullopt},
      {"empty line", "", std::nullopt},
      {"short line", "data", std::nullopt},
      {"capital Data", "Data: " + usage_json(3, 4), std::nullopt},
      {"blank before data", " data: " + usage_json(3, 4), std::nullopt},
      {"not JSON", "data: {\"usage\":{\"prompt_tokens\":3,", std::nullopt},
      {"text after the value", "data: " + usage_json(3, 4) + " x", std::nullopt},
      {"both zero", "data: " + usage_json(0, 0), std::nullopt},
      {"prompt alone", "data: " + usage_json(10, 0), StreamUsage{10, 0}},
      {"completion alone", "data: " + usage_json(0, 7), StreamUsage{0, 7}},
      {"completion missing", R"(data: {"usage":{"prompt_tokens":5}})", std::nullopt},
      {"prompt missing", R"(data: {"usage":{"completion_tokens":5}})", std::nullopt},
      {"fraction", R"(data: {"usage":{"prompt_tokens":12.0,"completion_tokens":1}})", std::nullopt},
      {"exponent", R"(data: {"usage":{"prompt_tokens":1e3,"completion_tokens":1}})", std::nullopt},
      {"negative", R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":1}})", std::nullopt},
      {"minus zero", R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":-0}})", std::nullopt},
      {"string count", R"(data: {"usage":{"prompt_tokens":"5","completion_tokens":1}})",
       std::nullopt},
      {"null count", R"(data: {"usage":{"prompt_tokens":null,"completion_tokens":1}})",
       std::nullopt},
      {"largest count",
       R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       StreamUsage{18446744073709551615u, 1}},
      {"count over 64 bits",
       R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})",
       std::nullopt},
      {"usage null", R"(data: {"usage":null})", std::nullopt},
      {"usage an array", R"(data: {"usage":[1,2]})", std::nullopt},
      {"usage below the top level", R"(data: {"x":)" + usage_json(3, 4) + "}", std::nullopt},
      {"top level an array", "data: [" + usage_json(3, 4) + "]", std::nullopt},
      {"key written with escapes",
       R"(data: {"\u0075s\u0061ge":{"prompt_tokens":2,"completion_tokens":3}})", StreamUsage{2, 3}},
      {"key written wholly in escapes",
       R"(data: {"\u0075\u0073\u0061\u0067\u0065":{"prompt_tokens":2,"completion_tokens":3}})",
       StreamUsage{2, 3}},
      {"the later of two usage members",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":8,"completion_tokens":9}})",
       StreamUsage{8, 9}},
      {"a later null usage member",
       R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":null})", std::nullopt},
      {"usage only inside a string",
       R"(data: {"content":"\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}"})",
       std::nullopt},
      {"no usage anywhere", R"(data: {"choices":[{"delta":{"content":"hi"}}]})", std::nullopt},
      {"usage null then a bad value", R"(data: {"usage":null,"x":tru})", std::nullopt},
      {"bad JSON after the usage", R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},})",
       std::nullopt},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(usage_of_line(c.line), c.expected) << c.name;
  }
}

// An answer as upstreams send it, with the usage in two lines, line endings of
// both kinds, a run of lines ended by carriage returns alone (one line, not
// JSON), and a usage line at the end without its line feed (never scanned).
const std::string kAnswer =
    "event: message\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n"
    "\r\n"
    ": keep-alive\n"
    "data:" +
    usage_json(11, 0) +
    "\r\n"
    "\n"
    "data: " +
    usage_json(1, 1) + "\rdata: " + usage_json(1, 1) +
    "\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":5}}\n"
    "\n"
    "data: [DONE]\n"
    "data: " +
    usage_json(99, 99);
const std::vector<StreamUsage> kAnswerUsage = {{11, 0}, {20, 5}};

TEST(SseUsageReader, EverySplitPointGivesTheSameUsage) {
  EXPECT_EQ(feed_all({kAnswer}), kAnswerUsage);
  std::string_view answer = kAnswer;
  for (std::size_t at = 0; at <= answer.size(); ++at) {
    EXPECT_EQ(feed_all({answer.substr(0, at), answer.substr(at)}), kAnswerUsage)
        << "split at " << at;
  }
}

TEST(SseUsageReader, EveryPairOfSplitPointsGivesTheSameUsage) {
  // Three pieces catch a line whose middle lies in a chunk of its own.
  std::string_view answer = kAnswer;
  for (std::size_t a = 0; a <= answer.size(); a += 3) {
    for (std::size_t b = a; b <= answer.size(); b += 5) {
      ASSERT_EQ(feed_all({answer.substr(0, a), answer.substr(a, b - a), answer.substr(b)}),
                kAnswerUsage)
          << "splits at " << a << " and " << b;
    }
  }
}

TEST(SseUsageReader, ByteAtATimeGivesTheSameUsage) {
  std::vector<std::string_view> bytes;
  std::string_view answer = kAnswer;
  for (std::size_t i = 0; i < answer.size(); ++i) bytes.push_back(answer.substr(i, 1));
  EXPECT_EQ(feed_all(bytes), kAnswerUsage);
}

// A usage line padded to exactly `length` bytes before its line feed.
std::string padded_usage_line(std::size_t length) {
  std::string head = R"(data: {"usage":{"prompt_tokens":2,"completion_tokens":3},"pad":")";
  std::string tail = "\"}";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST(SseUsageReader, AnUnfinishedLineOf65536BytesIsKeptAndOneByteMoreIsDropped) {
  struct Case {
    std::size_t length;
    std::size_t first_piece;  // the line arrives in two chunks split here, then the line feed
    bool counted;
  };
  const std::vector<Case> cases = {
      {kMaxPendingLine, kMaxPendingLine, true},
      {kMaxPendingLine, 1000, true},
      {kMaxPendingLine + 1, kMaxPendingLine + 1, false},
      {kMaxPendingLine + 1, 40000, false},
      {kMaxPendingLine + 1, 1, false},
  };
  for (const Case& c : cases) {
    std::string line = padded_usage_line(c.length);
    ASSERT_EQ(line.size(), c.length);
    SseUsageReader reader;
    std::vector<StreamUsage> found;
    // A finished line before the long one, in the same chunk.
    reader.feed("data: " + usage_json(1, 1) + "\n" + line.substr(0, c.first_piece), found);
    reader.feed(std::string_view(line).substr(c.first_piece), found);
    EXPECT_EQ(reader.pending(), c.counted ? c.length : 0) << c.length << "/" << c.first_piece;
    // The rest of the dropped line does not begin with "data:"; the next line counts again.
    reader.feed("\ndata: " + usage_json(4, 4) + "\n", found);
    std::vector<StreamUsage> expected = {{1, 1}};
    if (c.counted) expected.push_back({2, 3});
    expected.push_back({4, 4});
    EXPECT_EQ(found, expected) << c.length << "/" << c.first_piece;
  }
}

// Whether a line over the bound counts must not depend on where the stream is
// cut, and the end of a dropped line is no line of its own even when it looks
// like one.
TEST(SseUsageReader, ALineOverTheBoundIsNeverReadHoweverItIsCut) {
  // A usage line one byte too long, and a comment line one byte too long whose
  // end reads like a usage line.
  const std::string long_usage = padded_usage_line(kMaxPendingLine + 1);
  const std::string comment = std::string(kMaxPendingLine + 1, ':') + "data: " + usage_json(7, 7);
  struct Case {
    const std::string* line;
    std::vector<std::size_t> cuts;  // chunk lengths; the rest of the stream follows as one
  };
  const Case cases[] = {
      {&long_usage, {}},       // whole, in one chunk with what follows
      {&long_usage, {40000}},  // passes the bound in the second piece
      {&comment, {}},
      {&comment, {kMaxPendingLine + 1}},  // dropped, then a rest that looks like a line
      {&comment, {40000, kMaxPendingLine + 1 - 40000}},
      {&comment, {10, kMaxPendingLine, 1}},
  };
  for (const Case& c : cases) {
    const std::string stream = *c.line + "\ndata: " + usage_json(4, 4) + "\n";
    std::vector<std::string_view> chunks;
    std::string_view rest = stream;
    for (std::size_t n : c.cuts) {
      chunks.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    chunks.push_back(rest);
    EXPECT_EQ(feed_all(chunks), (std::vector<StreamUsage>{{4, 4}}))
        << (c.line == &comment ? "comment" : "usage") << " in " << chunks.size() << " chunks";
  }
}

TEST(SseUsageReader, AStreamWithoutLineFeedsStaysBounded) {
  SseUsageReader reader;
  std::vector<StreamUsage> found;
  const std::string piece(16384, 'd');
  for (int i = 0; i < 64; ++i) {
    reader.feed(piece, found);
    ASSERT_LE(reader.pending(), kMaxPendingLine);
  }
  // A chunk larger than the limit on its own.
  reader.feed(std::string(kMaxPendingLine * 2, 'd'), found);
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_TRUE(found.empty());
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
