/*
 * Reads and writes the listening address as text, with numeric hosts only. read_endpoint splits at
 * the last colon and reads the port, then reads either a dotted IPv4 host or a bracketed IPv6 host
 * with an optional decimal scope after '%'. Every failure gives the same kInvalidSocketAddress
 * message. format_socket_address writes the reverse, spelling IPv6 groups in lower-case hex with
 * the longest zero run compressed.
 */
#include "main/socket_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tollmark {
namespace {

namespace ip = boost::asio::ip;

// Decimal digits, leading zeros allowed, no sign; at most `max`.
std::optional<uint64_t> read_decimal(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<ip::address_v4> read_ipv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts, each 0..255 without leading zeros.
  std::string copy(text);
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::address_v4(bytes);
}

std::optional<ip::address_v6> read_ipv6(std::string_view text) {
  std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::address_v6(bytes);
}

std::optional<ip::tcp::endpoint> read_endpoint(std::string_view text) {
  // The last colon is used, so "[::1]:80" splits before the port. An unbracketed "::1:80" leaves
  // host "::1", which the IPv4 reader rejects.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = read_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port_number = static_cast<unsigned short>(*port);

  if (!host.starts_with('[')) {
    auto v4 = read_ipv4(host);
    if (!v4) return std::nullopt;
    return ip::tcp::endpoint(*v4, port_number);
  }
  if (!host.ends_with(']')) return std::nullopt;
  host = host.substr(1, host.size() - 2);
  uint64_t scope = 0;
  if (size_t percent = host.find('%'); percent != std::string_view::npos) {
    // Only digits are read as a scope, so "%eth0" is rejected.
    auto scope_id = read_decimal(host.substr(percent + 1), UINT32_MAX);
    if (!scope_id) return std::nullopt;
    scope = *scope_id;
    host = host.substr(0, percent);
  }
  auto v6 = read_ipv6(host);
  if (!v6) return std::nullopt;
  v6->scope_id(static_cast<ip::scope_id_type>(scope));
  return ip::tcp::endpoint(*v6, port_number);
}

std::string format_ipv6(const ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    return "::ffff:" + ip::make_address_v4(ip::v4_mapped, address).to_string();
  }
  auto bytes = address.to_bytes();
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // The first longest run of two or more zero groups becomes "::".
  size_t best_start = 0, best_len = 0;
  // For 2001:db8:0:0:1:0:0:1 both zero runs are two long; the strict > keeps the first, giving
  // "2001:db8::1:0:0:1".
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_len) {
      best_start = start;
      best_len = i - start;
    }
  }
  auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
    return out;
  };
  // A single zero group stays "0"; all zeros gives "" + "::" + "" = "::".
  if (best_len < 2) return join(0, 8);
  return join(0, best_start) + "::" + join(best_start + best_len, 8);
}

}  // namespace

Result<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  auto endpoint = read_endpoint(text);
  if (!endpoint) return err(std::string(kInvalidSocketAddress));
  return *endpoint;
}

std::string format_socket_address(const ip::tcp::endpoint& endpoint) {
  const ip::address& address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  const ip::address_v6 v6 = address.to_v6();
  // A zero scope is left out, so "[fe80::1%0]:80" is written back as "[fe80::1]:80".
  std::string scope = v6.scope_id() != 0 ? fmt::format("%{}", v6.scope_id()) : "";
  return fmt::format("[{}{}]:{}", format_ipv6(v6), scope, endpoint.port());
}

}  // namespace tollmark
