/*
 * Checks the splitting of URLs into host, port, path and a TLS flag, and the form-style percent
 * encoding. Both tests are tables of inputs with exact results, and the encoding table is run
 * through three entry points that must agree.
 */
#include "transport/http/http_url.h"

#include <gtest/gtest.h>

#include "testing/base/log_capture.h"
#include "transport/http/http_url_encode.h"
#include "transport/token/orv_token_task_request.h"
#include "transport/usage/et_mgr.h"

namespace convtrans {
namespace {

// tls_before is the flag passed in and tls_after its value on return. A URL without a known scheme
// keeps the flag, which then picks the default port: 443 when set, 80 when not.
struct SplitCase {
  const char* url;
  bool tls_before;
  bool ok;
  const char* host;
  int port;
  const char* path;
  bool tls_after;
};

// A port out of range does not fail the split: 99999 gives true with port -1, so callers must
// check the port themselves.
TEST(HttpUrl, SplitsHostPortPathAndScheme) {
  const SplitCase cases[] = {
      {"https://example.test/", false, true, "example.test", 443, "", true},
      {"http://example.test:8080/a/b?x=1", true, true, "example.test", 8080, "a/b?x=1", false},
      {"example.test/x", true, true, "example.test", 443, "x", true},
      {"example.test/x", false, true, "example.test", 80, "x", false},
      {"ftp://example.test/x", true, true, "example.test", 443, "x", true},
      {"http://example.test/a:b?c=d:e", true, true, "example.test", 80, "a:b?c=d:e", false},
      {"http://example.test:99999/x", false, true, "example.test", -1, "x", false},
      // A redirect's whole field line: the text before ":" is no scheme.
      {"location: http://h:81/p?q", true, true, "h", 81, "p?q", true},
      {"http://example.test", false, false, "", 0, "", false},
      {"", false, false, "", 0, "", false},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    redezur::testing::LogCapture quiet;
    bool tls = c.tls_before;
    HttpUrlParts parts;
    ASSERT_EQ(SplitHttpUrl(c.url, &tls, &parts), c.ok);
    // After a failed split the parts and the flag are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(tls, c.tls_after);
  }
}

// A space becomes "+", and other bytes outside the unreserved set become upper-case hex, one
// escape per byte, so the two-byte "\xc3\xa9" gives two. The last input passes its length
// explicitly, as a NUL would otherwise end it.
TEST(HttpUrl, EncodesLikeAFormAndAllUsersAgree) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b"},
      {"\"", "%22"},
      {"\n", "%0A"},
      {"/+&=?%", "%2F%2B%26%3D%3F%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpUrlEncode(c.in), c.out);
    EXPECT_EQ(redezur::EtMgr::UrlEncode(c.in), c.out);
    EXPECT_EQ(redezur::TaskRequest::UrlEncode(c.in), c.out);
  }
}

}  // namespace
}  // namespace convtrans
