// An upstream that answers unasked, under keep-alive clients of the real
// binary: it sends one more answer a little after every fifth, and each stray
// would be read as the answer of whichever request goes out next on that
// connection, and every answer after it there would be one behind. Once the
// proxy catches one, it stops keeping that upstream's connections: a few
// answers may cross before that, none after, and none fails. On both roads
// of the client: its own connections, and curl (a URL with credentials).
//
// The upstream leaves Nagle's algorithm on: what it writes while its last
// answer is not yet acknowledged waits for that acknowledgement, so a stray
// would always arrive right behind the proxy's next request, where nothing
// tells it from the answer, unless the proxy acknowledges each answer at once
// (as it does at this test's rate, well under one answer a millisecond per
// worker).

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "raw_server.h"

namespace tollmark::test {
namespace {

constexpr int kClients = 8;
constexpr int kRequests = 100;

std::string answer_with(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The marker that a client put in its message, as the upstream received it.
std::string marker_of(const std::string& request) {
  auto at = request.find("client-");
  if (at == std::string::npos) return "none";
  return request.substr(at, request.find('"', at) - at);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Tally {
  int not_own = 0;
  int failed = 0;
  int stray = 0;  // of the answers not their client's own, the strays themselves
};

// One keep-alive client: a hundred requests, one after another, each naming
// itself in its message; the upstream answers with that name.
Tally run_client(const std::string& url, int who) {
  Tally tally;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  for (int i = 0; i < kRequests; ++i) {
    const std::string own = "client-" + std::to_string(who) + "-" + std::to_string(i);
    const std::string body =
        R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + own + R"("}]})";
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      ++tally.failed;
    } else if (answer != R"({"id":")" + own + R"("})") {
      ++tally.not_own;
      if (answer.find("stray-") != std::string::npos) ++tally.stray;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return tally;
}

class StrayAnswers : public ChatRoad {
 protected:
  // Sends one more answer 5 ms after every fifth, on the same connection.
  RawServer upstream_{
      [this](int, int fd) {
        std::mutex writing;
        std::vector<std::thread> late;
        std::string pending;
        for (std::string request; !(request = read_request(fd, pending)).empty();) {
          {
            std::lock_guard lock(writing);
            write_text(fd, answer_with(R"({"id":")" + marker_of(request) + R"("})"));
          }
          if (++answered_ % 5 != 0) continue;
          late.emplace_back([this, &writing, fd] {
            std::this_thread::sleep_for(5ms);
            std::lock_guard lock(writing);
            write_text(fd, answer_with(R"({"id":"stray-)" + std::to_string(++strays_) + R"("})"));
          });
        }
        for (auto& t : late) t.join();
      },
      RawServer::Handling::AllAtOnce};
  std::atomic<int> answered_{0};
  std::atomic<int> strays_{0};

  // Runs the clients against the proxy in front of `upstream_url` and checks
  // what they got and what the proxy said.
  void load(const std::string& upstream_url) {
    ChatSetup setup;
    setup.upstream_url = upstream_url;
    start(setup);
    std::vector<std::thread> clients;
    std::vector<Tally> tallies(kClients);
    for (int who = 0; who < kClients; ++who) {
      clients.emplace_back(
          [&, who] { tallies[static_cast<std::size_t>(who)] = run_client(proxy_url(), who); });
    }
    for (auto& c : clients) c.join();
    Tally all;
    for (const Tally& one : tallies) {
      all.not_own += one.not_own;
      all.failed += one.failed;
      all.stray += one.stray;
    }
    EXPECT_EQ(all.failed, 0);
    EXPECT_LE(all.not_own, 16) << "of " << kClients * kRequests << " answers, " << all.stray
                               << " of them strays";
    EXPECT_GT(strays_.load(), 0);
    // Told once, when it began, naming the upstream without its credentials.
    const std::string origin =
        "http://127.0.0.1:" + upstream_.url().substr(17, upstream_.url().rfind('/') - 17);
    std::size_t told = 0;
    for (const std::string& line : lines_of(strip_colour(proxy_->out()))) {
      if (line.find("sent bytes that no request asked for") == std::string::npos) continue;
      ++told;
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      EXPECT_NE(line.find(origin + " sent"), std::string::npos) << line;
    }
    EXPECT_EQ(told, 1u);
  }
};

TEST_F(StrayAnswers, CostConnectionsInsteadOfAnswersOnTheClientsOwnConnections) {
  load(upstream_.url("/v1"));
}

TEST_F(StrayAnswers, CostConnectionsInsteadOfAnswersThroughCurl) {
  const std::string url = upstream_.url("/v1");
  load("http://user:secret@" + url.substr(7));
}

}  // namespace
}  // namespace tollmark::test
