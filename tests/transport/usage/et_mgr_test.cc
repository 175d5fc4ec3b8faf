/*
 * Drives the usage reporter against a local HTTP server and reads back the requests it posts.
 * Initialize takes a configuration whose send_mode decides what Update does with a record: mode 3
 * gathers wake words until the manager is destroyed or set up anew, mode 1 uploads at once, and
 * mode 0 leaves the manager uninitialised. The record travels as form-encoded JSON in the "extend"
 * member of the URL, with an empty body, so the helpers cut it out, decode it and compare it as
 * JSON. Further tests cover failed uploads, a server that does not answer, and the masking of the
 * upload token in logs.
 */
#include "transport/usage/et_mgr.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/base/log_capture.h"
#include "testing/transport/http_test_server.h"
#include "transport/net/version_utils.h"

namespace redezur {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::RequestLine;

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// An empty indentation makes the writer drop line breaks and blanks. Json::Value keeps members
// sorted by name, so equal values give equal text whatever order they were filled in.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Undoes form encoding: "k+y%26z" gives "k y&z". A percent sign without two characters after it is
// copied as it is.
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query members of a raw upload request, by name.
std::string QueryValue(const std::string& raw, const std::string& name) {
  const std::string line = RequestLine(raw);
  const size_t q = line.find('?');
  const size_t end = line.rfind(" HTTP/1.1");
  if (q == std::string::npos || end == std::string::npos) return "<absent>";
  // With "&" put in front, the first member is found like the others, and a name matches as a
  // whole: "key" does not match inside "app_key".
  const std::string query = "&" + line.substr(q + 1, end - q - 1);
  const size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  // Skips the "&", the name and the "=". In "&a=1&b=2" the name "b" is found at 4, so its value
  // starts at 7. For the last member find gives npos and substr stops at the end of the text. The
  // value is still encoded.
  const size_t from = at + name.size() + 2;
  return query.substr(from, query.find('&', from) - from);
}

Json::Value Config(int send_mode, const std::string& device) {
  Json::Value config(Json::objectValue);
  config["send_mode"] = send_mode;
  config["service"] = 1;
  config["mode_type"] = "local";
  if (!device.empty()) config["device_id"] = device;
  return config;
}

// A wake-word record carries the configuration members as well; its service and mode_type are what
// the "context" of the upload is built from.
Json::Value Wakeup(const std::string& device, const std::string& keyword) {
  Json::Value record = Config(3, device);
  record["wakeup_info"]["keyword"] = keyword;
  return record;
}

// Starts a server for each test; the path given to Url can also select one of its special replies,
// such as "stall" or "zero_length".
class EtMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start({})); }
  std::string Url(const std::string& path = "api/gather") { return server_.Url(path); }
  EtMgrSettings Settings() {
    EtMgrSettings settings;
    settings.upload_timeout_ms = 3000;
    return settings;
  }
  bool NoRequest() {
    std::string raw;
    return !server_.NextRequest(&raw, 300);
  }

  HttpTestServer server_;
};

TEST_F(EtMgrTest, WakeWordsWaitForReleaseAndUploadOnce) {
  LogCapture logs;
  const EtMgrSettings settings = Settings();
  // Held by pointer so that the test can destroy the manager halfway, which is what triggers the
  // upload.
  auto mgr = std::make_unique<EtMgr>(settings);
  ASSERT_EQ(mgr->Initialize(1, Config(3, "dev-1"), Url()), 0);
  ASSERT_TRUE(mgr->initialized());
  // The repeated word must raise the count of its entry rather than add a second one, giving two
  // entries and a total of 3.
  for (const char* word : {"hello", "hello", "hi"}) {
    EXPECT_EQ(mgr->Update(Wakeup("dev-1", word), false), 0);
  }
  // Copied now, because the manager is gone by the time the uploaded record is compared.
  const Json::Value content = mgr->content();
  EXPECT_EQ(content["wakeup_count"].asInt(), 3);
  EXPECT_EQ(Compact(content["wakeup_info"]),
            R"([{"keyword":"hello","wakeup_count":2},{"keyword":"hi","wakeup_count":1}])");
  EXPECT_TRUE(NoRequest());

  mgr.reset();
  std::string raw;
  ASSERT_TRUE(server_.NextRequest(&raw));
  // A second upload of the same data would double the counts reported.
  EXPECT_TRUE(NoRequest());

  const std::string line = RequestLine(raw);
  const std::string prefix =
      "POST /api/gather?app=ferncloud-api&app_key=default&token=" + settings.upload_token +
      "&request_id=";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  const std::string request_id = QueryValue(raw, "request_id");
  EXPECT_EQ(request_id.size(), 32u);
  EXPECT_EQ(request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string tail = "&device_id=dev-1&extend=";
  // The request id differs per upload, so the line is checked around it: the fixed prefix, then 32
  // characters, then this tail.
  EXPECT_EQ(line.compare(prefix.size() + 32, tail.size(), tail), 0) << line;
  EXPECT_EQ(raw.substr(raw.find("\r\n") + 2),
            "Host: 127.0.0.1\r\nContent-Type:application/json\r\nAccept:*/*\r\n"
            "Content-Length:0\r\n\r\n");

  const std::string record_text = FormDecode(QueryValue(raw, "extend"));
  const Json::Value record = ParseJson(record_text);
  Json::Value expected(Json::objectValue);
  // Built by hand from the content seen before release, so the upload must carry exactly what was
  // gathered and no further members.
  expected["content"] = content;
  expected["context"]["service"] = "KeywordSpotting";
  expected["context"]["mode_type"] = "local";
  expected["hard_info"]["platform"] = "Android";
  expected["hard_info"]["arch"] = "arm64-v8a";
  expected["sdk_info"]["version"] = VersionUtils::GetVersion();
  expected["sdk_info"]["appcode"] = VersionUtils::GetAppCode();
  expected["sdk_info"]["language"] = "cpp";
  expected["sdk_info"]["name"] = settings.product_name;
  EXPECT_EQ(record, expected) << record_text;
  // Compact, members in name order, one line feed at the end.
  EXPECT_EQ(record_text, Compact(expected) + "\n");

  // The upload token is masked wherever the URL or request is logged.
  EXPECT_TRUE(logs.Contains("SpliceUrl url="));
  EXPECT_TRUE(logs.Contains("get_cmd ("));
  // The mask checked below has as many asterisks as the token has characters, so the log shows its
  // length but not its text.
  EXPECT_FALSE(logs.Contains(settings.upload_token));
  EXPECT_TRUE(logs.Contains("token=" + std::string(settings.upload_token.size(), '*')));
}

TEST_F(EtMgrTest, ReleaseWithNothingToReportSendsNothing) {
  LogCapture logs;
  {
    EtMgr mgr(Settings());
    // Initialised but without any Update, so the destructor at the end of this block finds nothing
    // gathered.
    mgr.Initialize(1, Config(3, "dev-1"), Url());
  }
  EXPECT_TRUE(logs.Contains("Nothing should send."));
  EXPECT_TRUE(NoRequest());
}

TEST_F(EtMgrTest, ImmediateUploadUsesSettingsAndEncodesConfiguredIds) {
  EtMgrSettings settings = Settings();
  settings.upload_token = "0123456789abcdef0123456789abcdef";
  LogCapture quiet;
  EtMgr mgr(settings);
  Json::Value config = Config(1, "dev/1 x");
  config["app_key"] = "k y&z=1";
  mgr.Initialize(1, config, Url());
  Json::Value usage(Json::objectValue);
  usage["usage_characters"] = 12;
  usage["call_count"] = 1;
  usage["task_id"] = "task-7";
  EXPECT_EQ(mgr.Update(usage, false), 0);
  // In this mode the record goes straight out and is not gathered, so there would be nothing left
  // to send at destruction.
  EXPECT_TRUE(mgr.content().isNull());
  std::string raw;
  ASSERT_TRUE(server_.NextRequest(&raw));
  EXPECT_EQ(QueryValue(raw, "token"), settings.upload_token);
  // Unencoded, the "&" in the key would start a new member and the rest of the key would be lost.
  EXPECT_EQ(QueryValue(raw, "app_key"), "k+y%26z%3D1");
  EXPECT_EQ(QueryValue(raw, "device_id"), "dev%2F1+x");
  const Json::Value record = ParseJson(FormDecode(QueryValue(raw, "extend")));
  EXPECT_EQ(Compact(record["content"]),
            R"({"call_count":1,"task_id":"task-7","usage_characters":12})");
  // The configuration has a service and a mode_type but this usage record does not: the context
  // comes from the record passed to Update.
  EXPECT_FALSE(record.isMember("context"));
}

TEST_F(EtMgrTest, FailedUploadsGive600) {
  const struct {
    const char* name;
    std::string url;
    const char* log;
  } cases[] = {
      {"no_server", "http://127.0.0.1:1/api/gather", "url illegal"},
      {"no_reply", Url("zero_length"), "resp read fail"},
      {"bad_url", "http://no-path", "url illegal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EtMgr mgr(Settings());
    mgr.Initialize(1, Config(1, "dev-1"), c.url);
    Json::Value usage(Json::objectValue);
    usage["usage_duration"] = 3;
    // The three causes share one code, and the captured log line is what tells an unusable URL or
    // failed connection from a missing reply.
    EXPECT_EQ(mgr.Update(usage, false), 600);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
}

TEST_F(EtMgrTest, TeardownAgainstASilentServerStaysWithinTheUploadBound) {
  EtMgrSettings settings = Settings();
  // The destructor uploads and waits for the reply, so this limit bounds how long the owner is
  // held up. The 10 s checked below leave room for a loaded machine yet stay well under the
  // server's 30 s.
  settings.upload_timeout_ms = 500;
  LogCapture logs;
  auto mgr = std::make_unique<EtMgr>(settings);
  mgr->Initialize(1, Config(3, "dev-1"), Url("stall"));
  mgr->Update(Wakeup("dev-1", "hello"), false);
  const auto start = std::chrono::steady_clock::now();
  mgr.reset();
  // The peer would hold the request for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(logs.Contains("resp read fail"));
  EXPECT_TRUE(logs.Contains("destruct EtEasyMgr done."));
}

TEST_F(EtMgrTest, ChangedSettingsReleasePendingDataFirst) {
  LogCapture logs;
  EtMgr mgr(Settings());
  mgr.Initialize(1, Config(3, "dev-1"), Url());
  // Identical settings are accepted and skipped, so nothing is sent or reset by calling Initialize
  // again.
  EXPECT_EQ(mgr.Initialize(1, Config(3, "dev-1"), Url()), 0);
  EXPECT_TRUE(logs.Contains("Initialized, skip ..."));
  mgr.Update(Wakeup("dev-1", "hello"), false);
  // The gathered data belongs to the old device, so it is uploaded under "dev-1" before the new id
  // takes effect, and the content is empty afterwards.
  mgr.Initialize(1, Config(3, "dev-2"), Url());
  EXPECT_TRUE(logs.Contains("Should init later ... device_id(dev-1/dev-2), work_mode(3/3)"));
  std::string raw;
  ASSERT_TRUE(server_.NextRequest(&raw));
  EXPECT_EQ(QueryValue(raw, "device_id"), "dev-1");
  EXPECT_TRUE(mgr.content().isNull());

  Json::Value other_mode = Config(3, "dev-2");
  other_mode["mode_type"] = "cloud";
  mgr.Update(Wakeup("dev-2", "hi"), false);  // context mode_type "local"
  // The device is unchanged here; the differing mode_type alone is enough to send the pending
  // record first.
  mgr.Initialize(1, other_mode, Url());
  EXPECT_TRUE(logs.Contains("Should init later ... mode_type(local/cloud)"));
  ASSERT_TRUE(server_.NextRequest(&raw));
  EXPECT_EQ(QueryValue(raw, "device_id"), "dev-2");
}

TEST_F(EtMgrTest, WithoutSendModeNothingIsKept) {
  LogCapture quiet;
  EtMgr mgr(Settings());
  mgr.Initialize(1, Config(0, "dev-1"), Url());
  EXPECT_FALSE(mgr.initialized());
  // An uninitialised manager takes the record without an error and drops it, so callers need not
  // ask whether reporting is switched on.
  EXPECT_EQ(mgr.Update(Wakeup("dev-1", "hello"), true), 0);
  EXPECT_TRUE(mgr.content().isNull());
  // Records that are not objects are read as empty.
  mgr.Initialize(1, Json::Value("not an object"), Url());
  EXPECT_FALSE(mgr.initialized());
}

TEST(EtMgrRequest, PostRequestTextIsExact) {
  std::string request;
  // The path is passed without its leading slash, which the builder adds.
  EtMgr::BuildHttpPostRequest(&request, "usage.test", "api/gather?a=1");
  EXPECT_EQ(request,
            "POST /api/gather?a=1 HTTP/1.1\r\nHost: usage.test\r\n"
            "Content-Type:application/json\r\nAccept:*/*\r\nContent-Length:0\r\n\r\n");
  // The built-in token has the same form as the one set in the immediate-upload test: 32
  // lower-case hex digits, which URL encoding leaves unchanged.
  const std::string token = EtMgrSettings().upload_token;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace redezur
