#include "h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tollmark::http::test {

const std::string* H2Result::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

namespace {
H2Client* client_of(void* p) {
  return static_cast<H2Client*>(p);
}
}  // namespace

H2Client::H2Client(unsigned short port, bool manual_window, int32_t receive_window)
    : manual_window_(manual_window) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  if (manual_window_) nghttp2_option_set_no_auto_window_update(option, 1);
  // Let oversized header blocks out, for the server to deal with.
  nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
  nghttp2_session_client_new2(&session_, cb, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cb);
  if (receive_window >= 0) {
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                  static_cast<uint32_t>(receive_window)};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          std::max(receive_window, int32_t{1} << 30));
  } else {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  close_socket();
}

void H2Client::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ended_ = true;
}

std::vector<nghttp2_nv> H2Client::name_values(Headers headers) {
  std::vector<nghttp2_nv> nva;
  for (auto& h : headers) {
    // Sent from our own storage, so that nghttp2 does not lower-case the names.
    std::string& name = names_.emplace_back(std::move(h.name));
    std::string& value = names_.emplace_back(std::move(h.value));
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                             reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  }
  return nva;
}

int32_t H2Client::start(std::string method, std::string path, Headers headers, Upload upload,
                        bool with_body) {
  Headers all{{":method", std::move(method)},
              {":scheme", "http"},
              {":authority", "test"},
              {":path", std::move(path)}};
  for (auto& h : headers) all.push_back(std::move(h));
  std::vector<nghttp2_nv> nva = name_values(std::move(all));
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      with_body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("submit failed");
  if (with_body) uploads_[id] = std::move(upload);
  streams_[id];
  return id;
}

int32_t H2Client::submit(std::string method, std::string path, Headers headers, std::string body) {
  bool with_body = !body.empty();
  Upload upload;
  upload.data = std::move(body);
  return start(std::move(method), std::move(path), std::move(headers), std::move(upload),
               with_body);
}

int32_t H2Client::submit_with_trailers(std::string method, std::string path, Headers headers,
                                       std::string body, Headers trailers) {
  Upload upload;
  upload.data = std::move(body);
  upload.trailers = name_values(std::move(trailers));
  return start(std::move(method), std::move(path), std::move(headers), std::move(upload), true);
}

int32_t H2Client::open_upload(std::string method, std::string path, std::string body) {
  Upload upload;
  upload.data = std::move(body);
  upload.end = false;
  return start(std::move(method), std::move(path), {}, std::move(upload), true);
}

void H2Client::send_more(int32_t stream, std::string more, bool end) {
  Upload& upload = uploads_.at(stream);
  upload.data += more;
  upload.end = end;
  if (upload.deferred) {
    upload.deferred = false;
    nghttp2_session_resume_data(session_, stream);
  }
}

void H2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    if (::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
      ended_ = true;
      return;
    }
  }
}

std::size_t H2Client::unread_bytes() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

void H2Client::reset(int32_t stream, uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, error_code);
}

void H2Client::consume(int32_t stream, std::size_t n) {
  nghttp2_session_consume(session_, stream, n);
  unconsumed_[stream] -= n;
}

void H2Client::open_window(int32_t stream, int32_t n) {
  // nghttp2 knows the stream, and takes its window update, once its header
  // block has gone out.
  flush();
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, stream, n);
}

bool H2Client::exchange(int timeout_ms) {
  if (ended_) return false;
  flush();
  if (ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  uint8_t buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  if (!receive(buffer, static_cast<std::size_t>(n))) {
    ended_ = true;
    return false;
  }
  return true;
}

bool H2Client::receive(const uint8_t* data, std::size_t size) {
  if (!first_frame_seen_) {
    // The server's first frame is its SETTINGS. A client that ignores the
    // stream limit never lets nghttp2 see it: the value is raised to the
    // largest there is before nghttp2 reads the frame (and acknowledges it).
    first_frame_.append(reinterpret_cast<const char*>(data), size);
    if (first_frame_.size() < 9) return true;
    auto byte = [&](std::size_t i) -> std::size_t { return static_cast<uint8_t>(first_frame_[i]); };
    std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (first_frame_.size() < 9 + length) return true;
    if (byte(3) != NGHTTP2_SETTINGS) throw std::runtime_error("the server began without SETTINGS");
    for (std::size_t at = 9; ignore_stream_limit_ && at + 6 <= 9 + length; at += 6) {
      if ((byte(at) << 8 | byte(at + 1)) == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
        std::memset(first_frame_.data() + at + 2, 0xff, 4);
      }
    }
    first_frame_seen_ = true;
    std::string bytes = std::move(first_frame_);
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size()) >= 0;
  }
  return nghttp2_session_mem_recv(session_, data, size) >= 0;
}

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!exchange(20)) return done();
  }
  // Flush what the callbacks queued (acknowledgements, resets).
  exchange(0);
  return true;
}

void H2Client::pump_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline && exchange(20)) {
  }
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto& r = client_of(ud)->streams_[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    r.status = std::stoi(v);
  } else {
    r.headers.push_back({std::move(n), std::move(v)});
  }
  return 0;
}

int H2Client::on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                      void* ud) {
  auto* self = client_of(ud);
  self->streams_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
  self->unconsumed_[stream_id] += len;
  return 0;
}

int H2Client::on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto& r = client_of(ud)->streams_[stream_id];
  r.closed = true;
  r.error_code = error_code;
  return 0;
}

int H2Client::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    auto* self = client_of(ud);
    self->goaway_ = true;
    self->goaway_error_ = frame->goaway.error_code;
  }
  return 0;
}

ssize_t H2Client::read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                            size_t length, uint32_t* flags, nghttp2_data_source*, void* ud) {
  Upload& upload = client_of(ud)->uploads_[stream_id];
  std::size_t n = std::min(length, upload.data.size() - upload.sent);
  std::memcpy(buf, upload.data.data() + upload.sent, n);
  upload.sent += n;
  if (upload.sent < upload.data.size()) return static_cast<ssize_t>(n);
  if (!upload.end) {
    if (n > 0) return static_cast<ssize_t>(n);
    upload.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (!upload.trailers.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_submit_trailer(session, stream_id, upload.trailers.data(), upload.trailers.size());
  }
  return static_cast<ssize_t>(n);
}

}  // namespace tollmark::http::test
