#include "server/url_text.h"

namespace tollmark {

std::string url_without_userinfo(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string text(url.substr(0, authority));
  text += url.substr(authority + at + 1);
  return text;
}

}  // namespace tollmark
