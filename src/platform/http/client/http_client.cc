#include "platform/http/client/http_client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "platform/ascii.h"
#include "platform/debug_text.h"
#include "platform/http/client/http1_wire.h"
#include "platform/http/client/http_client_body.h"
#include "platform/http/client/http_client_curl.h"
#include "platform/http/client/http_client_errors.h"
#include "platform/http/client/http_client_plain.h"
#include "platform/http/client/origin_trust.h"
#include "platform/http/client/proxy_env.h"
#include "platform/http/http_url.h"

namespace tollmark::http {

namespace asio = boost::asio;

using detail::builder_error;
using detail::ChunkResult;
using detail::ParsedUrl;

// What the copies of a client share: one configuration, and a driver (a
// multi handle with its pool) for each io_context that the client serves.
struct HttpClient::Core {
  explicit Core(ClientSettings s)
      : settings(s),
        proxies(ProxyEnvironment::from_environment()),
        trust(std::make_shared<detail::OriginTrust>(s.distrust_period)) {
    detail::collect_secrets(proxies.for_scheme("http"), http_proxy_secrets);
    detail::collect_secrets(proxies.for_scheme("https"), https_proxy_secrets);
  }

  const std::vector<std::string>& proxy_secrets(std::string_view scheme) const {
    return scheme == "https" ? https_proxy_secrets : http_proxy_secrets;
  }

  // The index of the context that `executor` runs on among those served; the
  // first for any other, so that a caller off the workers is still served.
  std::size_t context_index(const asio::any_io_executor& executor) const {
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (static_cast<const asio::execution_context*>(contexts[i]) == context) return i;
    }
    return 0;
  }

  ClientSettings settings;
  ProxyEnvironment proxies;
  // The passwords in the proxies' URLs, read once: the proxies never change.
  std::vector<std::string> http_proxy_secrets, https_proxy_secrets;
  std::shared_ptr<detail::OriginTrust> trust;
  // For each context served, in order: its curl driver and its plain pool.
  std::vector<asio::io_context*> contexts;
  std::vector<std::shared_ptr<detail::CurlDriver>> drivers;
  std::vector<std::shared_ptr<detail::PlainPool>> plain_pools;
};

namespace {

// The parsed form of the request's URL. A worker sends nearly every request
// to the same URL, and parsing it three times over with curl cost more than
// the rest of the set-up: each thread keeps what it read from the last URL
// that parsed.
Result<const ParsedUrl*, HttpClientError> request_url(const ClientRequest& request) {
  thread_local std::optional<ParsedUrl> last_url;
  if (!last_url || last_url->text != request.url) {
    auto parsed = detail::parse_request_url(request.url);
    if (!parsed) return err(builder_error("invalid request URL", std::move(parsed).error()));
    last_url = std::move(*parsed);
  }
  if (!is_token(request.method)) {
    return err(builder_error("invalid request method", "the method is not a token"));
  }
  return &*last_url;
}

std::optional<HttpClientError> check_header(const Header& h) {
  if (!is_token(h.name)) {
    return builder_error("invalid request header",
                         "the header name " + debug_quote(h.name) + " is not a token");
  }
  if (!is_framable_header_value(h.value)) {
    // The value itself may be a credential: only its name is shown.
    return builder_error(
        "invalid request header",
        "the value of the header " + debug_quote(h.name) + " holds a line break or a zero byte");
  }
  return std::nullopt;
}

// A request sends a body (and its length) when it is a POST or has one.
bool sends_body(const ClientRequest& request) {
  return request.method == "POST" || !request.body.empty();
}

// Whether the plain transport may send `request`: an http:// URL with no proxy
// for it, a method whose redirects it knows how to follow, and settings that
// curl would take (curl's refusal of the others is the error they get).
bool plain_allowed(const HttpClient::Core& core, const ParsedUrl& url,
                   const ClientRequest& request) {
  const ClientSettings& s = core.settings;
  return !s.curl_only && url.plain && core.proxies.for_scheme("http").empty() &&
         (request.method == "POST" || request.method == "GET" || request.method == "HEAD") &&
         s.max_redirects >= 0 && s.idle_connection_timeout.count() >= 0 &&
         s.tcp_keepalive.count() > 0;
}

// The request that follows a redirect, as curl would send it: the location
// resolved against the URL, a POST turned into a GET without its body on 301,
// 302 and 303, and the credentials left behind when the host, port or scheme
// change. Gives the error text's cause when the location cannot be followed.
std::optional<std::string> follow_redirect(ClientRequest& request, unsigned status,
                                           const std::string& location) {
  auto to = detail::redirect_target(request.url, location);
  if (!to) return std::move(to).error();
  if (!to->same_place) {
    std::erase_if(request.headers, [](const Header& h) {
      return iequals(h.name, "authorization") || iequals(h.name, "cookie");
    });
  }
  if ((status == 301 || status == 302 || status == 303) && request.method == "POST") {
    request.method = "GET";
    request.body.clear();
  }
  request.url = std::move(to->url);
  return std::nullopt;
}

// What is left of a request that the plain transport began: the redirects
// still allowed, and the URL that errors show (the one first asked for).
struct Continued {
  long max_redirects;
  std::string shown_url;
};

}  // namespace

// ---------------------------------------------------------------------------
// HttpClient and ClientResponse

Result<HttpClient, std::string> HttpClient::create(asio::io_context& io, ClientSettings settings) {
  return create(std::vector<asio::io_context*>{&io}, settings);
}

Result<HttpClient, std::string> HttpClient::create(const std::vector<asio::io_context*>& contexts,
                                                   ClientSettings settings) {
  detail::curl_global_setup();
  if (contexts.empty()) return err(std::string("the HTTP client has no event loop to run on"));
  auto core = std::make_shared<Core>(settings);
  for (asio::io_context* io : contexts) {
    core->contexts.push_back(io);
    core->drivers.push_back(
        detail::make_curl_driver(*io, settings.idle_connection_timeout, core->trust));
    core->plain_pools.push_back(detail::make_plain_pool(*io, settings, core->trust));
  }
  return HttpClient(std::move(core));
}

const ClientSettings& HttpClient::settings() const {
  return core_->settings;
}

asio::awaitable<Result<ClientResponse, HttpClientError>> HttpClient::send(
    ClientRequest request) const {
  using Out = Result<ClientResponse, HttpClientError>;
  auto core = core_;
  if (core->settings.total_timeout.count() <= 0) {
    co_return Out(err(detail::url_error(HttpClientError::Kind::Timeout, display_url(request.url),
                                        {"operation timed out"}, true)));
  }
  auto executor = co_await asio::this_coro::executor;
  const std::size_t worker = core->context_index(executor);
  auto url = request_url(request);
  if (!url) co_return Out(err(std::move(url).error()));
  for (const auto& h : request.headers) {
    if (auto bad = check_header(h)) co_return Out(err(std::move(*bad)));
  }
  std::optional<Continued> continued;
  if (plain_allowed(*core, **url, request)) {
    const detail::PlainTarget& target = *(*url)->plain;
    std::string head =
        detail::request_head(request.method, target.target, target.authority, request.headers,
                             sends_body(request), request.body.size());
    // The parsed URL is the thread's, replaced by the next request to another
    // URL: the plain transport takes copies, and a redirect reads it again.
    auto sending = detail::plain_send(core->plain_pools[worker], target, (*url)->shown_url,
                                      std::move(head), request.body, request.method == "HEAD");
    auto sent = co_await std::move(sending);
    if (!sent) co_return Out(err(std::move(sent).error()));
    if (!sent->redirect) {
      co_return Out(ClientResponse(std::move(sent->body), sent->status, std::move(sent->headers)));
    }
    // curl follows the rest of the way.
    url = request_url(request);
    if (!url) co_return Out(err(std::move(url).error()));
    continued = Continued{core->settings.max_redirects - 1, (*url)->shown_url};
    if (core->settings.max_redirects == 0) {
      co_return Out(err(detail::url_error(HttpClientError::Kind::Redirect, continued->shown_url,
                                          {detail::too_many_redirects(0)})));
    }
    if (auto refused =
            follow_redirect(request, sent->status, *find_header(sent->headers, "location"))) {
      co_return Out(err(detail::url_error(HttpClientError::Kind::Redirect, continued->shown_url,
                                          {std::move(*refused)})));
    }
    url = request_url(request);
    if (!url) {
      co_return Out(err(detail::url_error(HttpClientError::Kind::Redirect, continued->shown_url,
                                          url.error().causes())));
    }
  }
  const ParsedUrl& to = **url;
  std::vector<std::string> secrets = to.secrets;
  const std::vector<std::string>& proxy_secrets = core->proxy_secrets(to.scheme);
  secrets.insert(secrets.end(), proxy_secrets.begin(), proxy_secrets.end());
  detail::CurlRequestSettings how{
      core->settings,
      continued ? continued->shown_url : to.shown_url,
      std::move(secrets),
      core->proxies.for_scheme(to.scheme),
      core->proxies.no_proxy,
      continued ? continued->max_redirects : core->settings.max_redirects,
      core->settings.max_redirects,
      sends_body(request),
      to.origin,
      core->trust->trusted(to.origin)};
  auto prepared = detail::curl_prepare(core->drivers[worker], request, std::move(how));
  if (!prepared) co_return Out(err(std::move(prepared).error()));
  auto starting = detail::curl_start(std::move(*prepared));
  auto started = co_await std::move(starting);
  if (!started) co_return Out(err(std::move(started).error()));
  co_return Out(
      ClientResponse(std::move(started->body), started->status, std::move(started->headers)));
}

ClientResponse::ClientResponse(std::shared_ptr<detail::ResponseBody> body, unsigned status,
                               Headers headers)
    : body_(std::move(body)), status_(status), headers_(std::move(headers)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    ClientResponse dropped(std::move(*this));
    body_ = std::move(other.body_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (body_) body_->abandon();
}

std::chrono::steady_clock::time_point ClientResponse::deadline() const {
  return body_ ? body_->deadline() : std::chrono::steady_clock::time_point::max();
}

const std::string* ClientResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

// Not a coroutine of its own: one frame less to set up and resume for every
// piece of the body.
asio::awaitable<Result<std::optional<std::string>, HttpClientError>> ClientResponse::next_chunk() {
  return body_->next_chunk();
}

asio::awaitable<Result<std::string, HttpClientError>> ClientResponse::read_all() {
  using Out = Result<std::string, HttpClientError>;
  std::string body;
  for (;;) {
    // Asio would throw at the next co_await of a cancelled coroutine; the
    // caller gets the cancellation as the error it is instead.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Out(err(body_->cancelled_read()));
    }
    auto reading = body_->next_chunk();
    ChunkResult chunk = co_await std::move(reading);
    if (!chunk) co_return Out(err(std::move(chunk).error()));
    if (!*chunk) co_return Out(std::move(body));
    if ((*chunk)->size() > kMaxWholeBody - body.size()) {
      // An answer past the bound ends as a failed read, its connection
      // closed: an upstream that never stops must not fill the memory.
      co_return Out(err(
          body_->give_up("the body is larger than " + std::to_string(kMaxWholeBody) + " bytes")));
    }
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

}  // namespace tollmark::http
