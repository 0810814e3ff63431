// A client whose total time-out is the longest wait a configured u64 can give:
// its timers and curl's must take it without overflowing (the sanitizer build
// stops on that) and without reading it as already past.

#include <cstdint>
#include <limits>

#include "client_test_fixture.h"
#include "platform/duration.h"

namespace tollmark::http {
namespace {

using namespace std::chrono_literals;

TEST_F(HttpClientTest, TheLongestTimeoutStillLetsAPausedStreamFinish) {
  ScriptedResponse stream;
  stream.chunks = {{"one", 0ms}, {"two", 50ms}, {"three", 50ms}};
  service.on("/stream", stream);
  ClientSettings settings;
  settings.total_timeout = saturating_seconds(std::numeric_limits<uint64_t>::max());
  auto client = make_client(settings);
  for (int round = 0; round < 2; ++round) {  // the second reuses the pooled connection
    auto sent = send(client, post(service.url("/stream")));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(sent->status(), 200u);
    Drained body = drain(*sent);
    EXPECT_FALSE(body.failure.has_value()) << body.failure->debug();
    EXPECT_EQ(body.received, "onetwothree");
  }
  EXPECT_EQ(service.request_count(), 2u);
}

}  // namespace
}  // namespace tollmark::http
