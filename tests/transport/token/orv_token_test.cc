/*
 * Exercises the token client at two levels: the signing of a query as a pure function, and whole
 * applyOrvToken calls over TLS against a local test server. Signatures are checked by handing the
 * sent query to a Python script that computes them anew, so the C++ code is not compared with
 * itself. The fixture replaces the process-wide transfer options so that the client accepts the
 * server's certificate and gives up soon, and restores them afterwards. The remaining tests cover
 * which code, message, token and expiry time a caller sees after missing settings, odd replies and
 * failed connections.
 */
#include "redezur/orv_token.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/base/child_process.h"
#include "testing/base/log_capture.h"
#include "testing/transport/http_test_server.h"
#include "transport/http/transfer.h"
#include "transport/token/orv_token_task_request.h"

namespace redezur {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::RequestLine;

// The slash, plus and at sign are characters that URL encoding would change, so a key encoded by
// mistake before signing would give another signature than the script's.
constexpr const char* kSecret = "s3cr3t/Key+v@lue";
constexpr const char* kKeyId = "AKIDkeyid4711";
constexpr const char* kTokenId = "tok-0f9e8d7c6b5a";

// What the script prints for one query: the text it canonicalised, the signature it computed and
// the signature it found in the query. A request is correctly signed when the last two are equal.
struct Reference {
  std::string canonical;
  std::string signature;
  std::string sent;
};

// Python's hmac and urllib.parse.quote over the sent query.
bool PythonReference(const std::string& secret, const std::string& query, Reference* ref) {
  std::string out;
  const int rc = testing::RunCommand(
      {"/usr/bin/python3",
       std::string(REDEZUR_SOURCE_DIR) + "/tests/testing/transport/peers/http_token_signature.py",
       secret, query},
      &out);
  // With a failed script the reference stays unfilled, and comparing two empty signatures would
  // pass; callers therefore assert on this result first.
  if (rc != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each label is cut off with its blank: "CANONICAL " and "SIGNATURE " are 10 characters long,
    // "SENT " is 5. The rest of the line is kept as it stands.
    if (line.rfind("CANONICAL ", 0) == 0) ref->canonical = line.substr(10);
    if (line.rfind("SIGNATURE ", 0) == 0) ref->signature = line.substr(10);
    if (line.rfind("SENT ", 0) == 0) ref->sent = line.substr(5);
  }
  return true;
}

// Splits a query while keeping its order, its duplicates and its percent-encoding, because the
// tests check the text as it was sent. "a=1&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in(query);
  std::string item;
  while (std::getline(in, item, '&')) {
    // Cutting at the first "=" leaves later ones in the value. Without any "=" the position is
    // npos, so the first substr takes the whole item as the name.
    const size_t eq = item.find('=');
    pairs.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
  }
  return pairs;
}

std::vector<std::string> Names(const std::string& query) {
  std::vector<std::string> names;
  for (const auto& p : Pairs(query)) names.push_back(p.first);
  return names;
}

std::string Value(const std::string& query, const std::string& name) {
  for (const auto& p : Pairs(query)) {
    if (p.first == name) return p.second;
  }
  // Differs from an empty string, so a missing member is not mistaken for one sent without a
  // value.
  return "<absent>";
}

TEST(OrvTokenSignature, MatchesAnIndependentComputationForFixedInputs) {
  // The values include a blank, reserved characters, a tilde and a two-byte UTF-8 letter, the
  // places where URL encoders tend to differ.
  TaskRequest::Params params = {
      {"AccessKeyId", kKeyId},
      {"Action", "CreateToken"},
      {"Format", "JSON"},
      {"RegionId", "region one"},
      {"SecurityToken", "st+a/b=c~*\xc3\xa9"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "0123456789abcdef0123456789abcdef"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2019-02-28T08:00:00Z"},
      {"Version", "2019-02-28"},
  };
  LogCapture quiet;
  // The parameters hold no Signature; SignQuery computes it and puts it into the query it returns,
  // from which the script reads it back.
  const std::string query = TaskRequest::SignQuery(params, kSecret);
  Reference ref;
  ASSERT_TRUE(PythonReference(kSecret, query, &ref));
  EXPECT_EQ(TaskRequest::CanonicalQuery(params), ref.canonical);
  // Guards the next comparison, which two empty strings would also satisfy.
  EXPECT_FALSE(ref.signature.empty());
  EXPECT_EQ(ref.sent, ref.signature);
  // A blank is "+" in the query and "%20" in what is signed.
  EXPECT_EQ(Value(query, "RegionId"), "region+one");
  EXPECT_NE(ref.canonical.find("RegionId=region%20one"), std::string::npos);
  // The method, the path and the query are joined with bare "&", while each part is
  // percent-encoded: "/" becomes %2F and the "=" in "a=b" becomes %3D.
  EXPECT_EQ(TaskRequest::StringToSign("a=b"), "GET&%2F&a%3Db");
  EXPECT_EQ(TaskRequest::Sign("", kSecret), "");
}

// Owns the local server and the swap of the default transfer options. Those defaults are shared by
// the whole process, so a test that left its own in place would change the tests after it.
class OrvTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = convtrans::Transfer::DefaultOptions();
    convtrans::TransferOptions options = saved_;
    // Starting from the saved options changes just the trust anchor and the time limits. The
    // server presents a certificate of the test CA, which a default trust store would not be
    // expected to know.
    options.trust.ca_file = testing::HttpTestCaFile();
    options.timeouts.read_ms = 3000;
    options.total_timeout_ms = 8000;
    convtrans::Transfer::SetDefaultOptions(options);
  }
  void TearDown() override { convtrans::Transfer::SetDefaultOptions(saved_); }

  bool StartServer(const std::string& body, int status = 200) {
    HttpTestServer::Config config;
    config.tls = true;
    config.default_status = status;
    config.default_body = body;
    return server_.Start(config);
  }
  // Fills in what applyOrvToken requires beyond the defaults, plus a region of its own that can be
  // recognised in the request. It takes the address from the fixture's server, so tests start that
  // server first or set another domain afterwards.
  void Configure(OrvToken* token) {
    token->setKeySecret(kSecret);
    token->setAccessKeyId(kKeyId);
    token->setDomain(server_.Domain());
    token->setRegionId("region-9");
  }
  // The query of the next request the server received.
  std::string NextQuery(std::string* raw_out = nullptr) {
    std::string raw;
    if (!server_.NextRequest(&raw)) return "";
    // Handed out before the request line is examined, so a caller can print the raw text when the
    // query comes back empty.
    if (raw_out) *raw_out = raw;
    const std::string line = RequestLine(raw);
    const std::string head = "GET /?";
    const std::string tail = " HTTP/1.1";
    // The length test keeps the subtraction below from wrapping around on a short line. For "GET
    // /?a=1 HTTP/1.1" the 18 characters less 6 for the head and 9 for the tail leave the 3 of
    // "a=1".
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + tail.size()) {
      return "";
    }
    return line.substr(head.size(), line.size() - head.size() - tail.size());
  }

  HttpTestServer server_;
  convtrans::TransferOptions saved_;
};

// Each case clears one setting of an otherwise complete token, so the code names that setting. The
// case "both" clears two and expects 501, which shows that the secret is checked before the id.
TEST_F(OrvTokenTest, EmptySettingsFailInOrderWithoutSending) {
  struct Case {
    const char* name;
    void (*clear)(OrvToken*);
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"secret", [](OrvToken* t) { t->setKeySecret(""); }, 501, "AccessKeySecret is empty."},
      {"both", [](OrvToken* t) { t->setKeySecret(""), t->setAccessKeyId(""); }, 501,
       "AccessKeySecret is empty."},
      {"id", [](OrvToken* t) { t->setAccessKeyId(""); }, 500, "AccessKeyId is empty."},
      {"domain", [](OrvToken* t) { t->setDomain(""); }, 503, "Domain is empty."},
      {"version", [](OrvToken* t) { t->setServerVersion(""); }, 505, "ServerVersion is empty."},
      {"path", [](OrvToken* t) { t->setServerResourcePath(""); }, 506,
       "ServerResourcePath is empty."},
      {"action", [](OrvToken* t) { t->setAction(""); }, 504, "Action is empty."},
      {"region", [](OrvToken* t) { t->setRegionId(""); }, 507, "RegionId is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvToken token;
    token.setKeySecret(kSecret);
    token.setAccessKeyId(kKeyId);
    token.setDomain("127.0.0.1:1");  // would fail with 509 if anything were sent
    // Runs last, so that it undoes one of the settings above or empties a built-in default such as
    // the action or region.
    c.clear(&token);
    EXPECT_EQ(token.applyOrvToken(), c.code);
    EXPECT_STREQ(token.getErrorMsg(), c.message);
  }
  // A key id that was never set must give the same result as one set to an empty string.
  OrvToken only_secret;
  only_secret.setKeySecret(kSecret);
  EXPECT_EQ(only_secret.applyOrvToken(), 500);
  EXPECT_STREQ(only_secret.getErrorMsg(), "AccessKeyId is empty.");
}

TEST_F(OrvTokenTest, SignedRequestReachesTheServerAndTheReplyIsRead) {
  const std::string reply =
      std::string("{\"RequestId\":\"r1\",\"Token\":{\"ExpireTime\":1700000000,") + "\"Id\":\"" +
      kTokenId + "\"}}";
  ASSERT_TRUE(StartServer(reply));
  OrvToken token;
  Configure(&token);
  LogCapture logs;
  ASSERT_EQ(token.applyOrvToken(), 0);
  EXPECT_STREQ(token.getToken(), kTokenId);
  EXPECT_EQ(token.getExpireTime(), 1700000000);
  EXPECT_STREQ(token.getErrorMsg(), "");
  // The reply is kept byte for byte next to the values read from it.
  EXPECT_STREQ(token.getAllResponse(), reply.c_str());

  std::string raw;
  const std::string query = NextQuery(&raw);
  ASSERT_FALSE(query.empty()) << raw;
  // Everything after the request line is compared as one text, so an added, missing or reordered
  // header fails the test.
  EXPECT_EQ(raw.substr(raw.find("\r\n") + 2),
            "Host: localhost\r\nUser-Agent: curl/7.49.1\r\nAccept:*/*\r\n\r\n");
  const std::vector<std::string> expected_names = {
      "AccessKeyId",     "Action",         "Format",           "RegionId",  "Signature",
      "SignatureMethod", "SignatureNonce", "SignatureVersion", "Timestamp", "Version"};
  // The names must be sorted, with Signature at its sorted place between RegionId and
  // SignatureMethod rather than appended at the end.
  EXPECT_EQ(Names(query), expected_names);
  EXPECT_EQ(Value(query, "AccessKeyId"), kKeyId);
  EXPECT_EQ(Value(query, "Action"), "CreateToken");
  EXPECT_EQ(Value(query, "Format"), "JSON");
  EXPECT_EQ(Value(query, "RegionId"), "region-9");
  EXPECT_EQ(Value(query, "SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(Value(query, "SignatureVersion"), "1.0");
  EXPECT_EQ(Value(query, "Version"), "2019-02-28");
  const std::string nonce = Value(query, "SignatureNonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string stamp = Value(query, "Timestamp");
  // The time itself varies, so just the length is compared: 20 characters plus two more for each
  // of the two colons sent as %3A, which makes 24.
  EXPECT_EQ(stamp.size(), std::string("2019-02-28T08%3A00%3A00Z").size()) << stamp;
  Reference ref;
  // Nonce and timestamp differ from run to run, so no fixed signature could be expected; the
  // script signs the query that actually arrived.
  ASSERT_TRUE(PythonReference(kSecret, query, &ref));
  EXPECT_EQ(ref.sent, ref.signature);

  // Nothing secret reaches the log: not the key pair, the token or the reply.
  const std::string text = logs.Text();
  for (const std::string& secret :
       {std::string(kSecret), std::string(kKeyId), std::string(kTokenId), reply}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // This leading part of the secret has no character that encoding would change, so it would be
  // found in either form.
  EXPECT_EQ(query.find("s3cr3t"), std::string::npos);
  // Shows that the capture did receive the client's lines; with an empty log the searches above
  // would prove nothing.
  EXPECT_TRUE(logs.Contains("Token request done"));
}

TEST_F(OrvTokenTest, SecurityTokenVersionAndNoncesAsSent) {
  ASSERT_TRUE(StartServer("{}"));
  OrvToken token;
  Configure(&token);
  token.setSecurityToken("sec tok");
  token.setServerVersion("2020-01-01");
  LogCapture quiet;
  ASSERT_EQ(token.applyOrvToken(), 0);
  const std::string first = NextQuery();
  const std::vector<std::string> names = Names(first);
  // The ten members of a plain request and the optional SecurityToken, which is sent when it has
  // been set.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[3], "RegionId");
  EXPECT_EQ(names[4], "SecurityToken");
  EXPECT_EQ(names[5], "Signature");
  EXPECT_EQ(Value(first, "SecurityToken"), "sec+tok");
  EXPECT_EQ(Value(first, "Version"), "2020-01-01");
  Reference ref;
  ASSERT_TRUE(PythonReference(kSecret, first, &ref));
  EXPECT_EQ(ref.sent, ref.signature);
  EXPECT_NE(ref.canonical.find("SecurityToken=sec%20tok"), std::string::npos);

  // The same object signs again with unchanged settings. A nonce kept from the first call would
  // show up in the comparison below.
  ASSERT_EQ(token.applyOrvToken(), 0);
  const std::string second = NextQuery();
  EXPECT_NE(Value(first, "SignatureNonce"), Value(second, "SignatureNonce"));
}

// A reply that was received gives 0, even with status 403 or a body that is no JSON; a refusal by
// the service is seen in getErrorMsg. An expiry time that is a string or negative reads as 0
// without costing the token its id.
TEST_F(OrvTokenTest, ReplyMembersAreReadByType) {
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* token;
    int expire;
    const char* error;
  } cases[] = {
      {"token", 200, "{\"Token\":{\"Id\":\"T1\",\"ExpireTime\":42}}", "T1", 42, ""},
      {"code_wins", 200, "{\"ErrMsg\":\"message\",\"Code\":\"Denied\"}", "", 0, "Denied"},
      {"err_msg", 200, "{\"ErrMsg\":\"message\"}", "", 0, "message"},
      {"string_expire", 200, "{\"Token\":{\"Id\":\"T2\",\"ExpireTime\":\"42\"}}", "T2", 0, ""},
      {"negative_expire", 200, "{\"Token\":{\"Id\":\"T3\",\"ExpireTime\":-1}}", "T3", 0, ""},
      {"http_error", 403, "{\"Code\":\"Forbidden\"}", "", 0, "Forbidden"},
      {"not_json", 200, "not json at all", "", 0, ""},
      // Nesting at the parser's bound is read; past it the reply is refused,
      // never thrown out of the call.
      {"depth_1000", 200,
       "{\"Token\":{\"Id\":\"T4\"},\"x\":" + std::string(998, '[') + std::string(998, ']') + "}",
       "T4", 0, ""},
      {"depth_1001", 200, "{\"Token\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "",
       0, ""},
      {"depth_100000", 200, std::string(100000, '['), "", 0, ""},
      // A backslash makes the reader tidy the body; deep nesting there once
      // lost the whole reply.
      {"backslash_depth_300", 200,
       "{\"ErrMsg\":\"a\\\\b\",\"x\":" + std::string(300, '[') + std::string(300, ']') + "}", "", 0,
       "a\\b"},
      {"backslash_depth_100000", 200, "{\"ErrMsg\":\"a\\\\b\",\"x\":" + std::string(100000, '['),
       "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, because status and body are fixed when it starts.
    HttpTestServer server;
    HttpTestServer::Config config;
    config.tls = true;
    config.default_status = c.status;
    config.default_body = c.body;
    ASSERT_TRUE(server.Start(config));
    OrvToken token;
    token.setKeySecret(kSecret);
    token.setAccessKeyId(kKeyId);
    token.setDomain(server.Domain());
    LogCapture logs;
    EXPECT_EQ(token.applyOrvToken(), 0);
    EXPECT_STREQ(token.getToken(), c.token);
    EXPECT_EQ(token.getExpireTime(), c.expire);
    EXPECT_STREQ(token.getErrorMsg(), c.error);
    // The body stays available to the caller even where parsing it failed.
    EXPECT_EQ(token.getAllResponse(), c.body);
    const std::string name = c.name;
    // Picks the cases whose body must be refused. The search for "100000" finds both of the
    // deepest ones, with and without the backslash, but not "depth_1000".
    if (name == "not_json" || name == "depth_1001" || name.find("100000") != std::string::npos) {
      EXPECT_TRUE(logs.Contains("wrong json format"));
      // The log reports the failure without quoting the reply, which could hold a token.
      EXPECT_FALSE(logs.Contains(c.body));
    }
  }
}

// A reply that holds a NUL byte is no JSON text, and the host would read
// it cut at that byte: refused as no reply, whatever stands before it.
TEST_F(OrvTokenTest, ReplyHoldingANulByteIsRefused) {
  for (const char* server_case : {"nul_first", "nul_inside"}) {
    SCOPED_TRACE(server_case);
    HttpTestServer server;
    HttpTestServer::Config config;
    config.tls = true;
    config.default_case = server_case;
    ASSERT_TRUE(server.Start(config));
    OrvToken token;
    token.setKeySecret(kSecret);
    token.setAccessKeyId(kKeyId);
    token.setDomain(server.Domain());
    LogCapture logs;
    // The code is the one for a missing reply, and nothing that stood before the NUL byte reaches
    // the getters.
    EXPECT_EQ(token.applyOrvToken(), 512);
    EXPECT_STREQ(token.getToken(), "");
    EXPECT_STREQ(token.getAllResponse(), "");
    EXPECT_TRUE(logs.Contains("the reply holds a NUL byte")) << logs.Text();
  }
}

TEST_F(OrvTokenTest, FailedRequestNeverReturnsTheEarlierToken) {
  ASSERT_TRUE(
      StartServer(std::string("{\"Token\":{\"Id\":\"") + kTokenId + "\",\"ExpireTime\":77}}"));
  OrvToken token;
  Configure(&token);
  LogCapture logs;
  ASSERT_EQ(token.applyOrvToken(), 0);
  ASSERT_STREQ(token.getToken(), kTokenId);
  // The second call on the same object now fails to connect. Token, expiry time and reply of the
  // first call must be gone by then, or a caller who skips the return code would go on with old
  // values.
  server_.Stop();
  EXPECT_EQ(token.applyOrvToken(), 509);
  EXPECT_TRUE(logs.Contains("url illegal"));
  EXPECT_STREQ(token.getToken(), "");
  EXPECT_EQ(token.getExpireTime(), 0);
  EXPECT_STREQ(token.getAllResponse(), "");
}

TEST_F(OrvTokenTest, UntrustedServerIsAConnectionFailure) {
  HttpTestServer::Config config;
  config.tls = true;
  // The certificate does not come from the CA set in SetUp, so the TLS handshake fails and the
  // caller gets the same code as for a server that cannot be reached.
  config.cert = HttpTestServer::Cert::kUntrusted;
  ASSERT_TRUE(server_.Start(config));
  OrvToken token;
  Configure(&token);
  LogCapture quiet;
  EXPECT_EQ(token.applyOrvToken(), 509);
}

TEST_F(OrvTokenTest, NoReplyIsCode512) {
  // These defaults are the ones SetUp installed, so the test CA stays trusted; TearDown puts back
  // the options from before SetUp.
  convtrans::TransferOptions options = convtrans::Transfer::DefaultOptions();
  // Short for the stalled reply, yet long enough for the TLS handshake,
  // whose reads it bounds too, on a loaded machine.
  options.timeouts.read_ms = 1500;
  convtrans::Transfer::SetDefaultOptions(options);
  for (const char* reply : {"stall", "zero_length", "redirect_loop"}) {
    SCOPED_TRACE(reply);
    HttpTestServer server;
    HttpTestServer::Config config;
    config.tls = true;
    config.default_case = reply;
    ASSERT_TRUE(server.Start(config));
    OrvToken token;
    Configure(&token);
    // Configure took its address from the fixture's server, which this test does not start, so the
    // domain is replaced.
    token.setDomain(server.Domain());
    LogCapture quiet;
    // The connection came about but brought no usable reply: 512, as opposed to 509 when
    // connecting itself fails.
    EXPECT_EQ(token.applyOrvToken(), 512);
    EXPECT_STREQ(token.getToken(), "");
  }
}

}  // namespace
}  // namespace redezur
