#pragma once
// Header lists shared by the HTTP server and the HTTP client. A list keeps
// every header in the order it was received or is to be sent, repeated names
// included; names received from the network are in lower case. The one lookup
// of a header by its name, and the three byte rules a header value is held
// to, from the strictest to the weakest.

#include <string>
#include <string_view>
#include <vector>

namespace tollmark::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header named `name`, whatever the case of either
// name (header names are case-insensitive); null when there is none.
const std::string* find_header(const Headers& headers, std::string_view name);

// A header value of tab and printable ASCII: what one party's header may carry
// for it to be read as a word or passed to another party as it is.
bool is_printable_header_value(std::string_view value);

// A header value that holds no control character other than tab (DEL is one),
// while bytes above ASCII pass: a value passed on byte for byte keeps text an
// answer wrote outside ASCII, yet can start no terminal sequence where shown.
bool is_control_free_header_value(std::string_view value);

// A header value that cannot end its line or cut the text it is written into:
// no CR, LF or zero byte. The least any value needs before it goes on the wire;
// what else it holds is the business of whoever set it.
bool is_framable_header_value(std::string_view value);

}  // namespace tollmark::http
