// What an error text of curl's keeps and loses of the credentials in the
// URLs that a send uses: a URL's user information goes wherever a URL
// stands, its password wherever it stands, and nothing else of the text.

#include "platform/http/http_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::http {
namespace {

TEST(Scrub, HidesUserInformationOfUrlsAndPasswordsButNoOtherWord) {
  struct Case {
    std::string url;  // whose credentials the send knows
    std::string text;
    std::string shown;
  };
  const std::string proxy_syntax = "Port number was not a decimal number between 0 and 65535";
  const std::vector<Case> cases = {
      // A user name is no secret on its own: words that hold it stay whole.
      {"http://u:pw@host/v1", "Maximum (10) redirects followed", "Maximum (10) redirects followed"},
      {"http://xim:pw@host/v1", "Maximum (10) redirects followed",
       "Maximum (10) redirects followed"},
      {"http://Max@host/v1", "Maximum (10) redirects followed", "Maximum (10) redirects followed"},
      {"http://u:pw@host/v1", "Failed to connect to host port 80 after 1 ms: Couldn't connect",
       "Failed to connect to host port 80 after 1 ms: Couldn't connect"},
      // Where it stands in a URL, the user information goes whole.
      {"http://u:pw@host/v1", "Issue to http://u:pw@host/v1 failed",
       "Issue to http://***@host/v1 failed"},
      {"http://Max@host/v1", "Unsupported proxy scheme for 'socks9://Max@host'",
       "Unsupported proxy scheme for 'socks9://***@host'"},
      {"", "see https://ann:pw-ann@other.test:8/x?y=1", "see https://***@other.test:8/x?y=1"},
      {"", "<http://u:p@[::1]:8080/x>", "<http://***@[::1]:8080/x>"},
      // A text without a scheme, as curl quotes a proxy's text as given.
      {"", "Unsupported proxy syntax in 'u:secret@proxy:99999': " + proxy_syntax,
       "Unsupported proxy syntax in '***@proxy:99999': " + proxy_syntax},
      // An '@' after the authority, or before a host that is not there, is
      // no user information.
      {"", "http://host/v1?to=a@b and http://host/a@b",
       "http://host/v1?to=a@b and http://host/a@b"},
      {"", "http://@host/v1", "http://@host/v1"},
      // A password is a secret wherever it stands.
      {"http://u:hunter2@host/v1", "the answer was hunter2.", "the answer was ***."},
      {"http://u:hunter2@host/v1", "u:hunter2 at host", "u:*** at host"},
      // Raw and decoded forms, in a URL and out of one.
      {"http://us%40er:p%40ss%3Aw@host/v1", "to 'http://us%40er:p%40ss%3Aw@host/v1'",
       "to 'http://***@host/v1'"},
      {"http://us%40er:p%40ss%3Aw@host/v1", "p@ss:w and p%40ss%3Aw", "*** and ***"},
      {"http://us%40er:p%40ss%3Aw@host/v1", "http://us@er:p@ss:w@host/v1", "http://***@host/v1"},
      // A URL that curl cannot read still gives its password: here "a/b",
      // whose '/' would otherwise end the authority before the '@'.
      {"http://u:a/b@host", "Unsupported proxy syntax in 'http://u:a/b@host': " + proxy_syntax,
       "Unsupported proxy syntax in 'http://***@host': " + proxy_syntax},
      {"u:secret@proxy:99999", "secret, and secret", "***, and ***"},
      {"u:s%40cret@proxy:99999", "s@cret or s%40cret", "*** or ***"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> secrets;
    detail::collect_secrets(c.url, secrets);
    EXPECT_EQ(detail::scrub(c.text, secrets), c.shown) << c.url << " | " << c.text;
  }
}

}  // namespace
}  // namespace tollmark::http
