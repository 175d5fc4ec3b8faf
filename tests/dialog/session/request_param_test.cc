/*
 * Checks the parameter object that the protocol modes share, by way of a subclass whose command
 * texts are empty. Values go in through setParam as text and come back through getParam or typed
 * getters, so the tests pin down the spelling of keys, the conversion to booleans and integers,
 * and the defaults of a new object. Extension values are held to be stored as copies. The last
 * tests use the captured log and the masking helpers to show that secrets are hidden in log text
 * while the stored values stay complete.
 */
#include <gtest/gtest.h>

#include <string>

#include "dialog/session/orv_request_param.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_test_text.h"

namespace redezur {
namespace {

using testing::IsHex32;

// The base with empty commands, exposing what getParam does not answer.
class BareParam : public IOrvRequestParam {
 public:
  explicit BareParam(int mode = 1) : IOrvRequestParam(mode, nullptr) {}
  std::string getInitializeCommand() override { return ""; }
  std::string getInitializeCommandKeepRequestId() override { return ""; }
  std::string getStartCommand() override { return ""; }
  std::string getStartCommandKeepRequestId() override { return ""; }
  std::string getStopCommand() override { return ""; }
  std::string getStopCommandKeepRequestId() override { return ""; }
  std::string getSendHumanSpeechCommand() override { return ""; }
  std::string getSendHumanSpeechCommandKeepRequestId() override { return ""; }
  std::string getStopHumanSpeechCommand() override { return ""; }
  std::string getStopHumanSpeechCommandKeepRequestId() override { return ""; }
  std::string getCancelHumanSpeechCommand() override { return ""; }
  std::string getCancelHumanSpeechCommandKeepRequestId() override { return ""; }
  std::string getHumanRequestToSpeakCommand() override { return ""; }
  std::string getHumanRequestToSpeakCommandKeepRequestId() override { return ""; }
  std::string getHumanListeningStartedCommand() override { return ""; }
  std::string getHumanListeningStartedCommandKeepRequestId() override { return ""; }
  std::string getHumanListeningEndedCommand() override { return ""; }
  std::string getHumanListeningEndedCommandKeepRequestId() override { return ""; }
  std::string getUpdateInfoCommand(Json::Value, const std::string&) override { return ""; }
  std::string getAvatarStateChangedCommand() override { return ""; }
  std::string getAvatarStateChangedCommandKeepRequestId() override { return ""; }
  std::string getRequestToRespondCommand() override { return ""; }
  std::string getRequestToRespondCommandKeepRequestId() override { return ""; }
  std::string getCustomMessageCommand() override { return ""; }
  std::string getHeartBeatCommand() override { return ""; }

  // getParam answers with an empty string for Participants and KeepContext, so the tests read
  // their effect from the protected fields exposed here.
  bool keepContext() const { return keep_context_; }
  int participants() const { return participants_; }
  bool voiceDetection() const { return voice_detection_enabled_; }
  int sampleRate() const { return sample_rate_; }
};

TEST(RequestParamTest, DefaultsOfANewObject) {
  BareParam param;
  EXPECT_TRUE(IsHex32(param.getParam("TaskId"))) << param.getParam("TaskId");
  EXPECT_NE(BareParam().getParam("TaskId"), param.getParam("TaskId"));
  EXPECT_EQ(param.getParam("Type"), "AudioOnly");
  EXPECT_EQ(param.participants(), 2);
  EXPECT_TRUE(param.voiceDetection());
  EXPECT_FALSE(param.keepContext());
  EXPECT_EQ(param.getParam("VoiceDetectionEnabled"), "true");
  EXPECT_EQ(param.getParam("DirectHost"), "false");
  EXPECT_EQ(param.getParam("TimeOut"), "-1");
  EXPECT_EQ(param.timeOutMs(), -1);
  EXPECT_EQ(param.dnsTimeoutMs(), 5000);
  EXPECT_EQ(param.sendTimeoutOnHttpDnsMs(), 5000);
  EXPECT_EQ(param.sendTimeoutOnLocalDnsMs(), 5000);
  EXPECT_EQ(param.recvTimeoutMs(), 12000);
  EXPECT_EQ(param.getParam("SampleRate"), "0");
  EXPECT_EQ(param.getParam("PingIntervalMs"), "0");
  EXPECT_EQ(param.getParam("HeartBeatIntervalMs"), "0");
  EXPECT_EQ(param.protocolMode(), 1);
  EXPECT_TRUE(param.extendParams().isNull());
  EXPECT_TRUE(param.extendRule().isNull());
  // Known keys without a readable form, an unknown key and a key not set yet give the same empty
  // answer, so getParam cannot tell them apart.
  for (const char* key : {"Participants", "KeepContext", "NoSuchKey", "Token"}) {
    EXPECT_EQ(param.getParam(key), "") << key;
  }
  param.setDnsTimeout(1);
  param.setSendTimeoutOnHttpDns(2);
  param.setSendTimeoutOnLocalDns(3);
  param.setRecvTimeout(4);
  // Each timeout gets its own decimal place: 1*1000 + 2*100 + 3*10 + 4 = 1234. If two setters
  // wrote to each other's field the digits would swap, for example to 2134.
  EXPECT_EQ(param.dnsTimeoutMs() * 1000 + param.sendTimeoutOnHttpDnsMs() * 100 +
                param.sendTimeoutOnLocalDnsMs() * 10 + param.recvTimeoutMs(),
            1234);
}

// Every text key is stored as given and read back by the same key.
TEST(RequestParamTest, TextKeysStoreTheirValue) {
  const char* keys[] = {"Token",         "Appkey",
                        "MessageId",     "ApiKey",
                        "AppId",         "WorkspaceId",
                        "DeviceId",      "DialogId",
                        "RespondType",   "RespondText",
                        "ExtraInfo",     "RequestToRespondParams",
                        "CustomMessage", "RequestId",
                        "NameSpace",     "Name",
                        "Platform",      "LoginType",
                        "UserAgent",     "SessionId",
                        "Mode",          "Url",
                        "Type",          "Host",
                        "Format",        "Voice",
                        "RoleCode",      "OutboundFormat",
                        "TaskId",        "InterruptionAction",
                        "SdkVersion"};
  for (const char* key : keys) {
    // A new object for each key keeps a value stored under one key from hiding a failure of
    // another.
    BareParam param;
    // The value contains the key's name and blanks, which shows that nothing is trimmed and that
    // defaults such as those of Type and TaskId are replaced.
    std::string value = std::string("v-") + key + " with blanks";
    EXPECT_EQ(param.setParam(key, value.c_str()), 0) << key;
    EXPECT_EQ(param.getParam(key), value) << key;
  }
}

TEST(RequestParamTest, AliasesAndUnknownKeys) {
  BareParam param;
  // Both spellings lead to one field, so a value set by either is read by the other. The
  // all-capitals spelling is refused and leaves k2 in place.
  EXPECT_EQ(param.setParam("appkey", "k1"), 0);
  EXPECT_EQ(param.getParam("Appkey"), "k1");
  EXPECT_EQ(param.setParam("Appkey", "k2"), 0);
  EXPECT_EQ(param.getParam("appkey"), "k2");
  EXPECT_EQ(param.setParam("APPKEY", "k3"), -1);
  EXPECT_EQ(param.getParam("Appkey"), "k2");
  EXPECT_EQ(param.setParam("format", "pcm"), 0);
  EXPECT_EQ(param.getParam("Format"), "pcm");
  EXPECT_EQ(param.setParam("sample_rate", "8000"), 0);
  EXPECT_EQ(param.getParam("SampleRate"), "8000");
  EXPECT_EQ(param.setParam("token", "x"), -1);
  EXPECT_EQ(param.setParam("Token", nullptr), -1);
  EXPECT_TRUE(param.customParams().empty());
}

TEST(RequestParamTest, BooleansAreTrueOnlyForTheWordTrue) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"true", true}, {"True", false},  {"TRUE", false}, {"1", false},
               {"", false},    {"true ", false}, {"yes", false}};
  // VoiceDetectionEnabled starts as true and KeepContext as false, so rows with either result show
  // that setParam really writes the field.
  for (const auto& c : cases) {
    BareParam param;
    ASSERT_EQ(param.setParam("KeepContext", c.value), 0);
    ASSERT_EQ(param.setParam("DirectHost", c.value), 0);
    ASSERT_EQ(param.setParam("VoiceDetectionEnabled", c.value), 0);
    EXPECT_EQ(param.keepContext(), c.expected) << c.value;
    EXPECT_EQ(param.directHost(), c.expected) << c.value;
    EXPECT_EQ(param.getParam("VoiceDetectionEnabled"), c.expected ? "true" : "false") << c.value;
  }
}

TEST(RequestParamTest, NumbersAreReadLikeAtoi) {
  // Leading white space and one sign are accepted, and reading stops at the first character that
  // is no digit: 16k gives 16, 0x10 gives 0, and the blank after the sign in "- 5" leaves no
  // digits to read. setParam returns 0 for such text too, so a caller cannot learn of it from the
  // result.
  const struct {
    const char* value;
    // Values outside the int range stop at its limits. The lowest one is written as -2147483647 -
    // 1 because the literal 2147483648 would not be an int.
    int expected;
  } cases[] = {{"16000", 16000},
               {"16k", 16},
               {"abc", 0},
               {"", 0},
               {"  -42x", -42},
               {"+7", 7},
               {"\t12", 12},
               {"- 5", 0},
               {"0x10", 0},
               {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) {
    BareParam param;
    for (const char* key : {"SampleRate", "OutboundSampleRate", "TimeOut", "Participants"}) {
      EXPECT_EQ(param.setParam(key, c.value), 0);
    }
    EXPECT_EQ(param.sampleRate(), c.expected) << c.value;
    EXPECT_EQ(param.participants(), c.expected) << c.value;
    EXPECT_EQ(param.timeOutMs(), c.expected) << c.value;
    EXPECT_EQ(param.getParam("OutboundSampleRate"), std::to_string(c.expected)) << c.value;
  }
}

TEST(RequestParamTest, IntervalsAreSignExtendedAndReadUnsigned) {
  BareParam param;
  param.setParam("PingIntervalMs", "1550");
  // The number is read as an int and then widened with its sign, so -1 becomes 64 one bits, which
  // reads as 18446744073709551615 when taken as unsigned.
  param.setParam("HeartBeatIntervalMs", "-1");
  EXPECT_EQ(param.pingIntervalMs(), 1550u);
  EXPECT_EQ(param.getParam("PingIntervalMs"), "1550");
  EXPECT_EQ(param.heartBeatIntervalMs(), UINT64_MAX);
  EXPECT_EQ(param.getParam("HeartBeatIntervalMs"), "18446744073709551615");
}

TEST(RequestParamTest, ExtendParametersAndRule) {
  BareParam param;
  Json::Value a(Json::objectValue);
  a["x"] = 1;
  EXPECT_EQ(param.setExtendParam("Start_agent_chat", a), 0);
  EXPECT_EQ(param.setExtendParam("avatar", Json::Value("text")), 0);
  a["x"] = 2;  // the stored value is a copy
  EXPECT_TRUE(param.extendParams().isObject());
  EXPECT_EQ(param.extendParams()["Start_agent_chat"]["x"].asInt(), 1);
  Json::Value b(Json::objectValue);
  b["y"] = true;
  // Setting a key again replaces its whole value and merges nothing: x is gone afterwards, while
  // the other key avatar keeps its text.
  param.setExtendParam("Start_agent_chat", b);
  EXPECT_FALSE(param.extendParams()["Start_agent_chat"].isMember("x"));
  EXPECT_TRUE(param.extendParams()["Start_agent_chat"]["y"].asBool());
  EXPECT_EQ(param.extendParams()["avatar"].asString(), "text");

  Json::Value rule(Json::objectValue);
  rule["payload"].append("Start_extra");
  EXPECT_EQ(param.setExtendRule(rule), 0);
  rule["payload"].append("Stop_extra");
  // The size stays 1 because the entry appended after the call went into the caller's copy.
  EXPECT_EQ(param.extendRule()["payload"].size(), 1u);
  // A rule need not be an object, and a new one takes the place of the old one completely.
  EXPECT_EQ(param.setExtendRule(Json::Value("plain")), 0);
  EXPECT_EQ(param.extendRule().asString(), "plain");
}

TEST(RequestParamTest, SecretsNeverReachTheLogWhole) {
  const std::string token = "tok-0123456789-abcdefghij";
  const std::string api_key = "sk-9876543210-zyxwvuts";
  redezur::testing::LogCapture capture;
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  BareParam param;
  param.setParam("Token", token.c_str());
  param.setParam("ApiKey", api_key.c_str());
  param.setParam("AppId", "app-123456789");
  param.setParam("WorkspaceId", "ws-abcdefgh");
  param.setParam("DeviceId", "device-1");
  const std::string custom = R"({"header":{"token":")" + token + R"("},"payload":{"a":1}})";
  param.setParam("CustomMessage", custom.c_str());
  // Masking applies to the log line alone; the stored message keeps its token.
  EXPECT_EQ(param.getParam("CustomMessage"), custom);
  EXPECT_EQ(param.token(), token);
  EXPECT_EQ(param.apiKey(), api_key);
  std::string log = capture.Text();
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  // Prefixes are searched as well, since a shortened secret would pass the check for the whole
  // one.
  EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << log;
  EXPECT_EQ(log.find(api_key.substr(0, 4)), std::string::npos) << log;
  EXPECT_EQ(log.find("ApiKey"), std::string::npos) << log;
  // This identifier is shortened to four characters: app-123456789 may appear as app- but not as
  // app-1, whereas the device id below is logged whole.
  EXPECT_NE(log.find("set param AppId app-"), std::string::npos) << log;
  EXPECT_EQ(log.find("app-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("ws-a"), log.rfind("ws-a")) << log;
  EXPECT_EQ(log.find("ws-ab"), std::string::npos) << log;
  EXPECT_NE(log.find("set param DeviceId device-1"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(set param CustomMessage {"header":{"token":"****"},"payload")"),
            std::string::npos)
      << log;
}

TEST(RequestParamTest, MaskingOfSecretsAndCommandTexts) {
  // An empty secret stays empty, which lets a log show that none was set; the others become four
  // asterisks whatever their length.
  EXPECT_EQ(IOrvRequestParam::MaskSecret(""), "");
  EXPECT_EQ(IOrvRequestParam::MaskSecret("short"), "****");
  EXPECT_EQ(IOrvRequestParam::MaskSecret("12345678"), "****");
  EXPECT_EQ(IOrvRequestParam::MaskSecret("123456789"), "****") << "not even a prefix";

  // The masker works on text and also copes with input that is not complete JSON: blanks around
  // the colon are kept, an escaped quote does not end the value, a number or the key tokens is
  // left alone, and an unterminated value is hidden up to its end.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"header":{"name":"Start","token":"abcdefghijklmnop"}})",
       R"({"header":{"name":"Start","token":"****"}})"},
      {"{\"token\" : \"abc\",\"x\":{\"token\":\"0123456789\\\"9999\"}}\n",
       "{\"token\" : \"****\",\"x\":{\"token\":\"****\"}}\n"},
      {R"({"tokens":"keep","token":5})", R"({"tokens":"keep","token":5})"},
      {R"({"header":{"name":"Stop"}})", R"({"header":{"name":"Stop"}})"},
      {R"({"token":"unterminated)", R"({"token":"****)"},
  };
  BareParam param;
  for (const auto& c : cases) {
    EXPECT_EQ(IOrvRequestParam::MaskTokenInText(c.text), c.expected) << c.text;
    EXPECT_EQ(param.maskCommandForLog(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace redezur
