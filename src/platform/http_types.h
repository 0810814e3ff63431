#pragma once
// Header lists shared by the HTTP server and the HTTP client. A list keeps
// every header in the order it was received or is to be sent, repeated names
// included; names received from the network are in lower case.

#include <string>
#include <vector>

namespace tollmark::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

}  // namespace tollmark::http
