#pragma once
// Status codes as text for people to read. The HTTP/1.1 server writes Beast's
// own phrases on the wire; this is the form log lines give a status in.

#include <string>

namespace tollmark::http {

// The standard form of a status for log lines: "200 OK", or the code and
// "<unknown status code>" for a code that the registry of status codes does
// not name.
std::string status_line(unsigned status);

}  // namespace tollmark::http
