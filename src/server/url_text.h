#pragma once
// URLs as they are written into log lines: without user information, which
// may hold a credential ("https://user:secret@host/v1" is written
// "https://host/v1").

#include <string>
#include <string_view>

namespace tollmark {

std::string url_without_userinfo(std::string_view url);

}  // namespace tollmark
