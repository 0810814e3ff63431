// Soak run: the real tollmark binary for SOAK_SECONDS (default 120) under mixed
// load from stand-in services on loopback, then a check of what it left behind.
//
//   soak TOLLMARK_BINARY
//
// Load, in rounds until the time is up: streamed and plain requests over
// HTTP/1.1 and HTTP/2 with prior knowledge; clients that hang up mid-stream,
// some with a reset; upstreams that cut the stream, stall past the time-out or
// answer garbage; bypassed requests; and a local model that is up, then down
// (the failed-send fallback), then answers "context length exceeded" (the
// context-overflow fallback), round after round. One round holds 1,000
// streams open at once.
//
// Every expected counter of "/stats" is computed from what the clients
// received: each usage line that a client saw whole was scanned by the proxy
// before it was passed on, and a client hangs up only after the usage line of
// its stream, so the expectation is exact.
//
// At the end: the process is alive and "/health" answers; its open
// descriptors are back to where they started; its peak resident memory stayed
// under 100 MB; the stand-ins have no response left open; "/stats" equals the
// expectation. Each figure is printed; the exit status is 1 when one is off.

#include <curl/curl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "h2_client.h"
#include "stand_in_service.h"

namespace asio = boost::asio;
namespace json = boost::json;
namespace soak = tollmark::soak;
using namespace std::chrono_literals;
using tollmark::test::ResponseEnd;
using tollmark::test::ScriptedChunk;
using tollmark::test::ScriptedResponse;
using tollmark::test::StandInService;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLocalModel = "soak-local";
constexpr int kUpstreamTimeoutSecs = 4;
constexpr std::size_t kPeakStreams = 1000;
constexpr std::size_t kPeakHttp2Every = 4;  // one peak stream in four over HTTP/2
constexpr std::size_t kClientThreads = 4;
constexpr long kMemoryLimitKib = 100 * 1024;
constexpr std::size_t kStreamsPerConnection = 16;  // HTTP/2 streams multiplexed on a connection
constexpr auto kClientTimeLimit = std::chrono::seconds(60);
// How long the proxy's descriptors may take to come back after the load: a
// worker closes its idle pooled upstream connections only once it has run no
// transfer for a while (30 s).
constexpr auto kDescriptorWait = std::chrono::seconds(90);

// ---------------------------------------------------------------------------
// What the stand-ins answer.

std::string usage_line(std::string_view origin, int prompt, int completion) {
  return "data: {\"id\":\"soak\",\"origin\":\"" + std::string(origin) +
         "\",\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) + "}}\n\n";
}

std::string content_line(int i) {
  return "data: {\"id\":\"soak\",\"choices\":[{\"delta\":{\"content\":\"word " + std::to_string(i) +
         " \"}}]}\n\n";
}

ScriptedResponse event_stream(std::vector<ScriptedChunk> chunks, ResponseEnd end,
                              std::string_view origin) {
  ScriptedResponse r;
  r.headers = {{"content-type", "text/event-stream"},
               {"x-ratelimit-remaining-requests", std::string(origin)}};
  r.chunks = std::move(chunks);
  r.end = end;
  return r;
}

// The bytes a scripted body consists of (what a client must receive).
std::string body_of(const ScriptedResponse& r) {
  if (r.chunks.empty()) return r.body;
  std::string all;
  for (const auto& c : r.chunks)
    for (std::size_t i = 0; i < c.repeat; ++i) all += c.data;
  return all;
}

enum class Kind {
  Stream,         // a whole stream with two usage lines
  LongComplete,   // a long stream read to its end
  HangUp,         // a long stream the client leaves after its usage line
  HangUpReset,    // the same, leaving with a reset
  Cut,            // the upstream closes the connection mid-stream
  StallStream,    // the upstream stops sending mid-stream; the time-out ends it
  GarbageStream,  // an event stream of malformed lines and binary bytes
  Local,          // names the local model: local, or a fallback to remote
  Plain,          // a whole JSON answer
  Bypass,         // the same with the bypass header
  PlainStall,     // the upstream sends nothing before the time-out
  PlainGarbage,   // a whole answer that is not JSON
  Peak,           // the streams of the peak round
};

struct KindInfo {
  Kind kind;
  const char* name;
  const char* model;
  bool stream;
  std::size_t per_round;
};

const KindInfo kKinds[] = {
    {Kind::Stream, "stream", "soak-stream", true, 40},
    {Kind::LongComplete, "long", "soak-long", true, 6},
    {Kind::HangUp, "hang-up", "soak-long", true, 12},
    {Kind::HangUpReset, "hang-up-reset", "soak-long", true, 12},
    {Kind::Cut, "cut", "soak-cut", true, 10},
    {Kind::StallStream, "stall-stream", "soak-stall", true, 6},
    {Kind::GarbageStream, "garbage-stream", "soak-garbage-stream", true, 8},
    {Kind::Local, "local", kLocalModel, true, 30},
    {Kind::Plain, "plain", "soak-plain", false, 30},
    {Kind::Bypass, "bypass", "soak-plain", false, 10},
    {Kind::PlainStall, "plain-stall", "soak-plain-stall", false, 4},
    {Kind::PlainGarbage, "plain-garbage", "soak-plain-garbage", false, 8},
    {Kind::Peak, "peak", "soak-peak", true, 0},
};

const KindInfo& info(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// The upstream path of a model: "/<model>/v1/chat/completions".
std::string upstream_path(std::string_view model) {
  return "/" + std::string(model) + "/v1/chat/completions";
}

struct Scripts {
  ScriptedResponse stream, long_stream, cut, stall, garbage_stream, plain, plain_stall,
      plain_garbage, peak, fallback, local, local_overflow;
};

Scripts make_scripts() {
  Scripts s;
  s.stream = event_stream({{content_line(0)},
                           {content_line(1)},
                           {usage_line("remote", 11, 7)},
                           {content_line(2)},
                           {usage_line("remote", 2, 1)},
                           {"data: [DONE]\n\n"}},
                          ResponseEnd::Complete, "remote");
  std::vector<ScriptedChunk> long_chunks = {{usage_line("remote", 13, 5)}};
  for (int i = 0; i < 20; ++i) long_chunks.push_back({content_line(i), 60ms});
  long_chunks.push_back({"data: [DONE]\n\n"});
  s.long_stream = event_stream(long_chunks, ResponseEnd::Complete, "remote");
  s.cut = event_stream(
      {{content_line(0)}, {usage_line("remote", 17, 3)}, {content_line(1), 20ms}, {"data: {\"id"}},
      ResponseEnd::Cut, "remote");
  s.stall = event_stream({{usage_line("remote", 19, 2)}, {content_line(0)}}, ResponseEnd::Stall,
                         "remote");
  std::string binary;
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>(random() & 0xff));
  s.garbage_stream = event_stream(
      {{"data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":"},
       {"\n\n"},
       {binary},
       {"\ndata:{\"usage\":{\"prompt_tokens\":-3,\"completion_tokens\":2}}\n"},
       {"data: {\"usage\":{\"prompt_tokens\":1.0,\"completion_tokens\":2}}\r\n"},
       {"Data: {\"usage\":{\"prompt_tokens\":6,\"completion_tokens\":6}}\n"},
       {std::string(70000, 'x')},
       {" and the rest of an overlong line\n"},
       {"data:  [DONE]\n\ndata: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}"}},
      ResponseEnd::Complete, "remote");
  s.plain.headers = {{"content-type", "application/json"},
                     {"x-ratelimit-remaining-requests", "remote"}};
  s.plain.body =
      "{\"id\":\"soak\",\"origin\":\"remote\",\"object\":\"chat.completion\",\"choices\":[{"
      "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"ok\"},\"finish_reason\":"
      "\"stop\"}],\"usage\":{\"prompt_tokens\":31,\"completion_tokens\":6}}";
  s.plain_stall = s.plain;
  s.plain_stall.delay = std::chrono::seconds(kUpstreamTimeoutSecs * 3);
  s.plain_garbage.headers = {{"content-type", "application/json"}};
  s.plain_garbage.body = "{\"usage\":{\"prompt_tokens\":7,\x01\xff garbage";
  std::vector<ScriptedChunk> peak_chunks = {{usage_line("remote", 3, 1)}};
  for (int i = 0; i < 25; ++i) peak_chunks.push_back({content_line(i), 100ms});
  s.peak = event_stream(peak_chunks, ResponseEnd::Complete, "remote");
  s.fallback =
      event_stream({{content_line(0)}, {usage_line("remote", 23, 9)}, {"data: [DONE]\n\n"}},
                   ResponseEnd::Complete, "fallback");
  s.local = event_stream({{content_line(0)}, {usage_line("local", 29, 4)}, {"data: [DONE]\n\n"}},
                         ResponseEnd::Complete, "local");
  s.local_overflow.status = 400;
  s.local_overflow.headers = {{"content-type", "application/json"}};
  s.local_overflow.body =
      "{\"error\":{\"message\":\"the request exceeds the available context size\"}}";
  return s;
}

// ---------------------------------------------------------------------------
// Clients.

struct Call {
  Call(Kind k, bool h2) : kind(k), http2(h2) {}
  Kind kind;
  bool http2 = false;
  std::string body;  // received
  long status = 0;
  bool complete = false;  // the answer ended normally
  std::string failure;    // how it ended otherwise
  bool hung_up = false;
  std::size_t events = 0;  // "\n\n" seen so far, for the hang-up rule
};

// Takes a piece of the answer's body; false once the client leaves.
bool take(Call& call, std::string_view piece) {
  std::size_t from = call.body.size() > 0 ? call.body.size() - 1 : 0;
  call.body.append(piece);
  if (call.kind == Kind::HangUp || call.kind == Kind::HangUpReset) {
    for (std::size_t at; (at = call.body.find("\n\n", from)) != std::string::npos; from = at + 2)
      ++call.events;
    // Leave once the usage event and one content event have arrived.
    if (call.events >= 2) {
      call.hung_up = true;
      return false;
    }
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  return take(*static_cast<Call*>(user), std::string_view(data, size * count)) ? size * count : 0;
}

int reset_on_close(void*, curl_socket_t socket, curlsocktype) {
  linger hard{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  return CURL_SOCKOPT_OK;
}

std::string request_body(const KindInfo& k, std::size_t n) {
  return std::string("{\"model\":\"") + k.model +
         "\",\"messages\":[{\"role\":\"user\",\"content\":\"tell me about item " +
         std::to_string(n) + "\"}]" + (k.stream ? ",\"stream\":true" : "") + "}";
}

// Runs every call over HTTP/1.1 to its end on one thread.
void run_http1_calls(const std::string& url, const std::vector<Call*>& calls) {
  CURLM* multi = curl_multi_init();
  std::vector<std::string> bodies;
  bodies.reserve(calls.size());
  curl_slist* json_headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_slist* bypass_headers = curl_slist_append(nullptr, "content-type: application/json");
  bypass_headers = curl_slist_append(bypass_headers, "x-tollmark-bypass: true");
  std::map<CURL*, Call*> by_handle;
  for (Call* call : calls) {
    const KindInfo& k = info(call->kind);
    bodies.push_back(request_body(k, bodies.size()));
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies.back().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                     call->kind == Kind::Bypass ? bypass_headers : json_headers);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(kClientTimeLimit.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, call);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (call->kind == Kind::HangUpReset) {
      // A reset needs a socket of its own.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, reset_on_close);
    }
    curl_multi_add_handle(multi, easy);
    by_handle[easy] = call;
  }
  auto take_finished = [&] {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Call* call = by_handle[message->easy_handle];
      call->complete = message->data.result == CURLE_OK;
      call->failure = curl_easy_strerror(message->data.result);
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &call->status);
    }
  };
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    take_finished();
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  take_finished();
  for (auto& [easy, call] : by_handle) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(json_headers);
  curl_slist_free_all(bypass_headers);
  curl_multi_cleanup(multi);
}

// Runs every call over HTTP/2 with prior knowledge to its end on one thread,
// up to kStreamsPerConnection streams multiplexed on a connection. A client
// that leaves with a reset drops its connection, so it has one of its own; one
// that hangs up without resets its stream.
void run_http2_calls(unsigned short port, const std::vector<Call*>& calls) {
  asio::io_context io;
  const asio::ip::tcp::endpoint proxy(asio::ip::address_v4::loopback(), port);
  std::vector<soak::H2Request> requests(calls.size());
  std::vector<soak::H2Request*> shared;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& call = *calls[i];
    soak::H2Request& request = requests[i];
    request.path = "/v1/chat/completions";
    request.headers = {{"content-type", "application/json"}};
    if (call.kind == Kind::Bypass) request.headers.push_back({"x-tollmark-bypass", "true"});
    request.body = request_body(info(call.kind), i);
    const bool reset = call.kind == Kind::HangUpReset;
    request.on_data = [&call, reset](std::string_view piece) {
      if (take(call, piece)) return soak::H2Next::Read;
      return reset ? soak::H2Next::DropConnection : soak::H2Next::ResetStream;
    };
    if (reset) {
      soak::start_h2_connection(io, proxy, {&request}, kClientTimeLimit);
      continue;
    }
    shared.push_back(&request);
    if (shared.size() == kStreamsPerConnection) {
      soak::start_h2_connection(io, proxy, std::move(shared), kClientTimeLimit);
      shared.clear();
    }
  }
  if (!shared.empty()) soak::start_h2_connection(io, proxy, std::move(shared), kClientTimeLimit);
  io.run();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i]->status = requests[i].status;
    calls[i]->complete = requests[i].end == soak::H2End::Complete;
    calls[i]->failure = soak::describe(requests[i].end);
    if (requests[i].end == soak::H2End::Reset)
      calls[i]->failure += " with code " + std::to_string(requests[i].reset_code);
  }
}

void run_round(unsigned short port, std::vector<Call>& calls) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::vector<std::vector<Call*>> http1(kClientThreads), http2(kClientThreads);
  for (std::size_t i = 0; i < calls.size(); ++i)
    (calls[i].http2 ? http2 : http1)[i % kClientThreads].push_back(&calls[i]);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&url, &share = http1[t]] { run_http1_calls(url, share); });
    threads.emplace_back([port, &share = http2[t]] { run_http2_calls(port, share); });
  }
  for (auto& t : threads) t.join();
}

struct Reply {
  long status = 0;
  std::string body;
};

Reply get(const std::string& url) {
  Reply reply;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(easy) == CURLE_OK)
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(easy);
  return reply;
}

// ---------------------------------------------------------------------------
// What the proxy must have counted.

struct Counts {
  std::map<std::string, std::uint64_t> top;  // "remote.requests", "llm.stream_input_tokens", ...
  // model -> "requests", "stream_requests", "input_tokens", "output_tokens"
  std::map<std::string, std::map<std::string, std::uint64_t>> per_model;
};

struct Usage {
  std::uint64_t prompt = 0, completion = 0;
};

// Usage lines of a received stream that came whole (ended by a line feed), by
// the origin the stand-in wrote into them. Only the stand-ins' own well-formed
// usage lines are read; the garbage stream holds none.
std::map<std::string, Usage> stream_usage(std::string_view body) {
  std::map<std::string, Usage> usage;
  constexpr std::string_view kStart = "data: {\"id\":\"soak\",\"origin\":\"";
  for (std::size_t start = 0, end; (end = body.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    std::string_view line = body.substr(start, end - start);
    if (!line.starts_with(kStart) || line.find("\"usage\"") == std::string_view::npos) continue;
    auto value = json::parse(line.substr(6));
    const auto& object = value.as_object();
    const auto& u = object.at("usage").as_object();
    Usage& sum = usage[std::string(object.at("origin").as_string())];
    sum.prompt += u.at("prompt_tokens").to_number<std::uint64_t>();
    sum.completion += u.at("completion_tokens").to_number<std::uint64_t>();
  }
  return usage;
}

// The usage of a whole answer that the remote stand-in wrote; none for any other body.
std::optional<Usage> plain_usage(const std::string& body) {
  boost::system::error_code ec;
  auto value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* id = value.as_object().if_contains("id");
  if (!id || !id->is_string() || id->as_string() != "soak") return std::nullopt;
  const auto& u = value.at("usage").as_object();
  return Usage{u.at("prompt_tokens").to_number<std::uint64_t>(),
               u.at("completion_tokens").to_number<std::uint64_t>()};
}

void expect(Counts& counts, const Call& call) {
  const KindInfo& k = info(call.kind);
  // A call without an answer is a failure of its own (counted apart): whether
  // it reached the handler is not known.
  if (call.status == 0) return;
  ++counts.top["requests_processed"];
  auto& model = counts.per_model[k.model];
  if (k.stream) {
    bool local = std::string_view(k.model) == kLocalModel;
    ++counts.top[local ? "llm.stream_requests" : "remote.stream_requests"];
    ++model["stream_requests"];
    for (const auto& [origin, u] : stream_usage(call.body)) {
      std::string side = origin == "local" ? "llm." : "remote.";
      counts.top[side + "stream_input_tokens"] += u.prompt;
      counts.top[side + "stream_output_tokens"] += u.completion;
      model["input_tokens"] += u.prompt;
      model["output_tokens"] += u.completion;
    }
    if (call.status == 200 && !call.hung_up && !call.complete)
      ++counts.top["remote.stream_mid_errors"];
    return;
  }
  auto usage = plain_usage(call.body);
  if (call.kind == Kind::Bypass) {
    ++counts.top["remote.bypass_requests"];
    ++model["requests"];
  } else if (usage) {
    ++counts.top["remote.requests"];
    ++model["requests"];
  }
  if (usage) {
    counts.top["remote.input_tokens"] += usage->prompt;
    counts.top["remote.output_tokens"] += usage->completion;
    model["input_tokens"] += usage->prompt;
    model["output_tokens"] += usage->completion;
  }
}

// Whether a call ended as its kind must: the status, how the transfer ended
// and, where the stand-in's answer is passed on whole, its bytes exactly.
std::optional<std::string> unexpected(const Call& call, const Scripts& s) {
  auto wrong = [&](std::string_view what) {
    return std::string(what) + " (status " + std::to_string(call.status) + ", " +
           (call.complete ? "complete" : call.failure) + ", " + std::to_string(call.body.size()) +
           " bytes, " + (call.http2 ? "HTTP/2" : "HTTP/1.1") + ")";
  };
  auto whole = [&](const ScriptedResponse& r) -> std::optional<std::string> {
    if (call.status != 200 || !call.complete) return wrong("did not end normally");
    if (call.body != body_of(r)) return wrong("bytes differ from the stand-in's");
    return std::nullopt;
  };
  auto broken = [&](const ScriptedResponse& r) -> std::optional<std::string> {
    if (call.status != 200 || call.complete) return wrong("did not end abnormally");
    if (call.body != body_of(r)) return wrong("bytes differ from the stand-in's");
    return std::nullopt;
  };
  switch (call.kind) {
    case Kind::Stream:
      return whole(s.stream);
    case Kind::LongComplete:
      return whole(s.long_stream);
    case Kind::GarbageStream:
      return whole(s.garbage_stream);
    case Kind::Peak:
      return whole(s.peak);
    case Kind::Plain:
    case Kind::Bypass:
      return whole(s.plain);
    case Kind::PlainGarbage:
      return whole(s.plain_garbage);
    case Kind::Cut:
      return broken(s.cut);
    case Kind::StallStream:
      return broken(s.stall);
    case Kind::Local:
      if (call.status == 200 && call.complete &&
          (call.body == body_of(s.local) || call.body == body_of(s.fallback)))
        return std::nullopt;
      return wrong("neither the local answer nor the fallback's");
    case Kind::HangUp:
    case Kind::HangUpReset:
      if (call.status == 200 && call.hung_up) return std::nullopt;
      return wrong("ended before the client left");
    case Kind::PlainStall:
      if (call.status == 502 || call.status == 504) return std::nullopt;
      return wrong("no gateway error");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The proxy process.

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A port below the ephemeral range, which outgoing connections never take, so
// that the local model's port stays free for it while it is down.
unsigned short port_outside_ephemeral_range() {
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  asio::io_context io;
  for (unsigned port = low - 1; port > 1024; --port) {
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    acceptor.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) return static_cast<unsigned short>(port);
  }
  return 0;
}

long proc_status_kib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// What a process's descriptors are, counted by kind: TCP sockets by state and
// by the port they serve or reach (named in `ports`), other kinds by their link.
std::map<std::string, std::size_t> descriptor_kinds(
    pid_t pid, const std::map<unsigned short, std::string>& ports) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // "socket:[inode]" -> what it is, from the TCP tables as the process sees them
  static const char* const kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  auto port_name = [&](unsigned port) {
    auto it = ports.find(static_cast<unsigned short>(port));
    return it != ports.end() ? it->second : "port " + std::to_string(port);
  };
  std::map<std::string, std::string> sockets;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %*s %*s %*s %*d %*d %lu", local, remote,
                      &state, &inode) != 4)
        continue;
      auto port_of = [](const char* address) {
        const char* colon = std::strrchr(address, ':');
        return colon ? static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 16)) : 0U;
      };
      const char* state_name = state < std::size(kStates) ? kStates[state] : "?";
      const unsigned local_port = port_of(local), remote_port = port_of(remote);
      std::string what = std::string("TCP ") + state_name + " ";
      if (std::string_view(state_name) == "LISTEN")
        what += "on " + port_name(local_port);
      else if (ports.contains(static_cast<unsigned short>(local_port)))
        what += "from a client of " + port_name(local_port);
      else
        what += "to " + port_name(remote_port);
      sockets["socket:[" + std::to_string(inode) + "]"] = what;
    }
  }
  std::map<std::string, std::size_t> kinds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (auto found = sockets.find(target); found != sockets.end())
      ++kinds[found->second];
    else if (target.starts_with("socket:"))
      ++kinds["socket other than TCP"];
    else
      ++kinds[target.starts_with("/") ? "file" : target];
  }
  return kinds;
}

// The local model's service on its port again; the port may still be held for a
// moment by the connections of its last run.
std::unique_ptr<StandInService> start_local(unsigned short port) {
  for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    try {
      return std::make_unique<StandInService>(port);
    } catch (const std::exception& e) {
      if (Clock::now() >= deadline) {
        std::string command = "ss -tan | grep :" + std::to_string(port);
        std::system(command.c_str());
        throw;
      }
    }
  }
}

// Whether the process still runs; once it has ended, `ended` tells how.
bool alive(pid_t pid, std::string* ended = nullptr) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) return true;
  if (ended && WIFSIGNALED(status))
    *ended = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
             strsignal(WTERMSIG(status)) + ")";
  else if (ended && WIFEXITED(status))
    *ended = "exited with status " + std::to_string(WEXITSTATUS(status));
  return false;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Checks {
  bool ok = true;
  // A printf-style figure line; the attribute lets the compiler check each call.
  __attribute__((format(printf, 3, 4))) void figure(bool good, const char* format, ...) {
    std::printf("  %-4s ", good ? "ok" : "FAIL");
    va_list values;
    va_start(values, format);
    std::vprintf(format, values);
    va_end(values);
    std::printf("\n");
    ok = ok && good;
  }
};

std::uint64_t stats_value(const json::value& stats, std::string_view dotted) {
  const json::value* at = &stats;
  for (std::size_t start = 0;;) {
    auto dot = dotted.find('.', start);
    auto key = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    const auto* object = at->if_object();
    const json::value* next = object ? object->if_contains(key) : nullptr;
    if (!next) return ~std::uint64_t{0};
    at = next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return at->is_uint64()  ? at->as_uint64()
         : at->is_int64() ? static_cast<std::uint64_t>(at->as_int64())
                          : ~std::uint64_t{0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak TOLLMARK_BINARY\n");
    return 2;
  }
  const auto soak_time = std::chrono::seconds(env_number("SOAK_SECONDS", 120));
  // SOAK_KINDS=stream,plain narrows the rounds to those kinds (for finding a fault).
  const std::string only = std::getenv("SOAK_KINDS") ? std::getenv("SOAK_KINDS") : "";
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  curl_global_init(CURL_GLOBAL_ALL);

  const Scripts scripts = make_scripts();
  StandInService remote;
  remote.on(upstream_path("soak-stream"), scripts.stream);
  remote.on(upstream_path("soak-long"), scripts.long_stream);
  remote.on(upstream_path("soak-cut"), scripts.cut);
  remote.on(upstream_path("soak-stall"), scripts.stall);
  remote.on(upstream_path("soak-garbage-stream"), scripts.garbage_stream);
  remote.on(upstream_path("soak-plain"), scripts.plain);
  remote.on(upstream_path("soak-plain-stall"), scripts.plain_stall);
  remote.on(upstream_path("soak-plain-garbage"), scripts.plain_garbage);
  remote.on(upstream_path("soak-peak"), scripts.peak);
  remote.on(upstream_path("fallback"), scripts.fallback);
  std::atomic<std::size_t> fallbacks{0};
  const std::string fallback_path = upstream_path("fallback");
  remote.on_request([&](const tollmark::test::RecordedRequest& request) {
    if (request.target == fallback_path) ++fallbacks;
  });

  // The local model comes and goes on one port.
  const unsigned short local_port = port_outside_ephemeral_range();
  auto local = std::make_unique<StandInService>(local_port);
  local->on("/v1/chat/completions", scripts.local);

  auto work =
      std::filesystem::temp_directory_path() / ("tollmark-soak-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const unsigned short proxy_port = free_port();
  {
    std::ofstream config(work / "tollmark.yaml");
    config << "server:\n  bind: \"127.0.0.1:" << proxy_port << "\"\n  upstream_url: \""
           << remote.url("/fallback/v1") << "\"\n  upstream_timeout_secs: " << kUpstreamTimeoutSecs
           << "\nllm:\n  endpoint: \"http://127.0.0.1:" << local_port
           << "/v1/chat/completions\"\n  model: \"" << kLocalModel
           << "\"\nrouting:\n  fast_local_intents: []\nlogging:\n  level: \"error\"\nupstreams:\n";
    for (const auto& k : kKinds) {
      if (std::string_view(k.model) == kLocalModel || k.kind == Kind::LongComplete ||
          k.kind == Kind::HangUpReset || k.kind == Kind::Bypass)
        continue;  // the local model, and models listed once already
      config << "  - name: \"" << k.model << "\"\n    url: \""
             << remote.url("/" + std::string(k.model) + "/v1") << "\"\n    models: [\"" << k.model
             << "\"]\n";
    }
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  pid_t proxy = fork();
  if (proxy == 0) {
    std::filesystem::current_path(work);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("tollmark.log", "w", stderr);
    // The stand-ins' sockets are not the proxy's to hold.
    close_range(3, ~0U, 0);
    execl(binary.c_str(), binary.c_str(), "--config", "tollmark.yaml", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  if (!wait_for([&] { return get(proxy_url + "/health").status == 200; }, 10s)) {
    std::fprintf(stderr, "soak: tollmark did not come up\n");
    kill(proxy, SIGKILL);
    waitpid(proxy, nullptr, 0);
    return 1;
  }
  // The fewest seen over a second: the "/health" connection just made may still
  // be open for a moment.
  std::size_t descriptors_at_start = open_descriptors(proxy);
  for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(50ms))
    descriptors_at_start = std::min(descriptors_at_start, open_descriptors(proxy));
  const std::map<unsigned short, std::string> ports = {{proxy_port, "the proxy"},
                                                       {remote.port(), "the remote stand-in"},
                                                       {local_port, "the local model"}};
  const auto kinds_at_start = descriptor_kinds(proxy, ports);

  std::printf("soak: %lld s of mixed load on tollmark (pid %d), upstream time-out %d s\n",
              static_cast<long long>(soak_time.count()), static_cast<int>(proxy),
              kUpstreamTimeoutSecs);
  std::fflush(stdout);
  Counts expected;
  std::map<std::string, std::size_t> sent, wrong;
  std::vector<std::string> wrong_examples;
  std::size_t rounds = 0, requests = 0, unanswered = 0;
  std::string proxy_end;  // how the proxy ended, when it did
  std::size_t send_fallbacks = 0, overflow_fallbacks = 0, local_answers = 0;
  const auto started = Clock::now();
  bool peak_done = false;
  std::mt19937 random(42);
  while (Clock::now() - started < soak_time || !peak_done) {
    // The local model: up, down, up but overflowing; switched between rounds only.
    enum class LocalState { Up, Down, Overflow } state = static_cast<LocalState>(rounds % 3);
    if (state == LocalState::Down) {
      local.reset();
    } else {
      if (!local) local = start_local(local_port);
      local->on("/v1/chat/completions",
                state == LocalState::Up ? scripts.local : scripts.local_overflow);
    }
    std::vector<Call> calls;
    const bool peak_round = !peak_done && Clock::now() - started >= soak_time / 2;
    if (peak_round) {
      for (std::size_t i = 0; i < kPeakStreams; ++i)
        calls.push_back({Kind::Peak, i % kPeakHttp2Every == 0});
      peak_done = true;
    } else {
      for (const auto& k : kKinds) {
        if (!only.empty() && ("," + only + ",").find("," + std::string(k.name) + ",") == only.npos)
          continue;
        for (std::size_t i = 0; i < k.per_round; ++i) calls.push_back({k.kind, i % 2 == 1});
      }
      std::shuffle(calls.begin(), calls.end(), random);
    }
    const std::size_t fallbacks_before = fallbacks.load();
    const std::size_t local_before = local ? local->request_count() : 0;
    run_round(proxy_port, calls);
    const std::size_t round_fallbacks = fallbacks.load() - fallbacks_before;
    if (state == LocalState::Down) send_fallbacks += round_fallbacks;
    if (state == LocalState::Overflow) overflow_fallbacks += round_fallbacks;
    if (state == LocalState::Up && local) local_answers += local->request_count() - local_before;
    for (const Call& call : calls) {
      expect(expected, call);
      ++sent[info(call.kind).name];
      if (call.status == 0) ++unanswered;
      if (auto what = unexpected(call, scripts)) {
        ++wrong[info(call.kind).name];
        if (wrong_examples.size() < 10)
          wrong_examples.push_back(std::string(info(call.kind).name) + ": " + *what);
      }
    }
    requests += calls.size();
    ++rounds;
    if (!alive(proxy, &proxy_end)) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("  %zu requests in %zu rounds, %.1f s:", requests, rounds, seconds);
  for (const auto& [name, n] : sent) std::printf(" %s %zu,", name.c_str(), n);
  std::printf("\n");
  if (!local) local = start_local(local_port);

  Checks checks;
  const bool still_alive = proxy_end.empty() && alive(proxy, &proxy_end);
  checks.figure(still_alive, "process alive%s%s", still_alive ? "" : ": ", proxy_end.c_str());
  checks.figure(get(proxy_url + "/health").status == 200, "\"/health\" answers 200");
  checks.figure(unanswered == 0, "requests without an answer: %zu", unanswered);
  std::size_t wrong_total = 0;
  for (const auto& [name, n] : wrong) wrong_total += n;
  checks.figure(wrong_total == 0, "requests that ended otherwise than their kind must: %zu",
                wrong_total);
  for (const auto& example : wrong_examples) std::printf("         %s\n", example.c_str());
  checks.figure(remote.peak_open_responses() >= kPeakStreams,
                "peak streams open at once at the stand-in: %zu (at least %zu)",
                remote.peak_open_responses(), kPeakStreams);
  checks.figure(send_fallbacks > 0 && local_answers > 0,
                "local model down: %zu failed-send fallbacks; up: %zu local answers",
                send_fallbacks, local_answers);
  checks.figure(overflow_fallbacks > 0,
                "local model over its context: %zu context-overflow "
                "fallbacks",
                overflow_fallbacks);
  bool settled =
      wait_for([&] { return remote.open_responses() == 0 && local->open_responses() == 0; }, 15s);
  checks.figure(settled, "responses left open at the stand-ins: %zu",
                remote.open_responses() + local->open_responses());
  // Idle pooled connections to the upstreams are closed a while after the
  // last transfer, so the count comes back in steps; it is shown as it goes.
  const auto load_ended = Clock::now();
  std::size_t descriptors = open_descriptors(proxy);
  for (std::size_t shown = ~std::size_t{0};
       descriptors > descriptors_at_start && Clock::now() - load_ended < kDescriptorWait;
       descriptors = open_descriptors(proxy)) {
    if (descriptors != shown)
      std::printf("         open descriptors %4.0f s after the load: %zu\n",
                  std::chrono::duration<double>(Clock::now() - load_ended).count(),
                  shown = descriptors);
    std::fflush(stdout);
    std::this_thread::sleep_for(250ms);
  }
  checks.figure(descriptors <= descriptors_at_start,
                "open descriptors: %zu at the start, %zu at the end (%.0f s after the load)",
                descriptors_at_start, descriptors,
                std::chrono::duration<double>(Clock::now() - load_ended).count());
  if (descriptors > descriptors_at_start) {
    std::printf("         at the start:");
    for (const auto& [kind, n] : kinds_at_start) std::printf(" %zu %s,", n, kind.c_str());
    std::printf("\n         at the end:  ");
    for (const auto& [kind, n] : descriptor_kinds(proxy, ports))
      std::printf(" %zu %s,", n, kind.c_str());
    std::printf("\n");
  }
  long peak_kib = proc_status_kib(proxy, "VmHWM:");
  checks.figure(peak_kib > 0 && peak_kib < kMemoryLimitKib,
                "peak resident memory: %.1f MB (under 100 MB)",
                static_cast<double>(peak_kib) / 1024);

  Reply stats_reply = get(proxy_url + "/stats");
  boost::system::error_code ec;
  json::value stats = json::parse(stats_reply.body, ec);
  checks.figure(stats_reply.status == 200 && !ec, "\"/stats\" answers a JSON document");
  std::printf("  counters of \"/stats\" (expected from what clients and stand-ins saw):\n");
  const char* kTop[] = {"requests_processed",         "remote.requests",
                        "remote.input_tokens",        "remote.output_tokens",
                        "remote.bypass_requests",     "remote.stream_requests",
                        "remote.stream_input_tokens", "remote.stream_output_tokens",
                        "remote.stream_mid_errors",   "llm.requests",
                        "llm.input_tokens",           "llm.output_tokens",
                        "llm.stream_requests",        "llm.stream_input_tokens",
                        "llm.stream_output_tokens"};
  for (const char* key : kTop) {
    std::uint64_t want = expected.top[key], got = stats_value(stats, key);
    checks.figure(want == got, "%-30s %10llu  expected %10llu", key,
                  static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
  }
  std::map<std::string, bool> models;
  for (const auto& [name, _] : expected.per_model) models[name] = true;
  if (const auto* per_model =
          stats.is_object() ? stats.as_object().if_contains("per_model") : nullptr;
      per_model && per_model->is_object())
    for (const auto& entry : per_model->as_object()) models[std::string(entry.key())] = true;
  for (const auto& [name, _] : models) {
    // A model that nothing was counted for may have no entry.
    bool listed = stats_value(stats, "per_model." + name + ".requests") != ~std::uint64_t{0};
    for (const char* field : {"requests", "stream_requests", "input_tokens", "output_tokens"}) {
      std::uint64_t want = expected.per_model[name][field];
      std::uint64_t got = listed ? stats_value(stats, "per_model." + name + "." + field) : 0;
      checks.figure(want == got, "per_model %-20s %-16s %8llu  expected %8llu", name.c_str(), field,
                    static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    }
  }

  kill(proxy, SIGTERM);
  int status = 0;
  waitpid(proxy, &status, 0);
  if (checks.ok)
    std::filesystem::remove_all(work);
  else
    std::printf("  the proxy's log: %s\n", (work / "tollmark.log").c_str());
  curl_global_cleanup();
  std::printf("soak: %s\n", checks.ok ? "passed" : "FAILED");
  return checks.ok ? 0 : 1;
}
