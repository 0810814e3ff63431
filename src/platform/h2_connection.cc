// HTTP/2 with prior knowledge on one connection.

#include "platform/http_server_connection.h"

namespace tollmark::http::detail {

boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection) {
  connection->close();
  co_return;
}

}  // namespace tollmark::http::detail
