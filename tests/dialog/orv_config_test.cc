/*
 * Checks how OrvConfig turns a JSON text into settings, and how its setters change them
 * afterwards. UpdateOrvConfig takes the text, a conversation mode and a chain, and returns 0, 53
 * for text or values of the wrong kind, or 54 for a missing key or unsupported mode. Known keys
 * are read back through typed getters, while extension members such as upstream and
 * dialog_attributes are kept as JSON and compared with Parse. Most tests update a fresh config
 * first and then look at getters, stored JSON and captured log lines. The last ones cover task ids
 * across threads and copying.
 */
#include "dialog/orv_config.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json_batch.h"

namespace redezur {
namespace {

// Values for the chain argument. On the WebSocket chain the keys of the chosen protocol mode must
// be present; on the RTC chain a url alone is enough, and even ws_version 99 is accepted.
constexpr int kWs = 0;
constexpr int kRtc = 1;

// Uses EXPECT because gtest's ASSERT macros need a function returning void; bad text is reported
// as a failure, but the test goes on. A test that needs a bare array wraps it in an object and
// takes the member.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(config_json::ParseObject(text, &root, nullptr)) << text;
  return root;
}

// The library's compact text must be exactly what an independent writer
// makes of the same document.
void ExpectCanonical(const Json::Value& value) {
  const std::string ours = config_json::WriteCompact(value);
  const std::vector<std::string> reference = testing::PythonNormalizeJson({ours});
  // Guards the index below, which would run past the end of an empty vector. ASSERT leaves this
  // helper only, so the calling test continues after a failure.
  ASSERT_EQ(reference.size(), 1u) << "python3 did not run";
  EXPECT_EQ(ours, reference[0]);
}

struct ResultCase {
  // Becomes part of the test name, so it must be unique in the table and made of letters, digits
  // and underscores, as gtest demands.
  const char* label;
  const char* json;
  int chain;
  // 53 stands for text that is no JSON object or a value of the wrong type or range; 54 for a
  // required key that is missing or a mode that is not supported.
  int expected;
};

// Holds no state; TEST_P needs a class that carries the row.
class OrvConfigResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(OrvConfigResultTest, ReturnsCodeOfMistakesAndMissingKeys) {
  const ResultCase& c = GetParam();
  testing::LogCapture capture;
  OrvConfig config;
  EXPECT_EQ(config.UpdateOrvConfig(c.json, 1, c.chain), c.expected) << c.json;
}

// Rows come in groups that drop or spoil one key at a time, so each expected code has a single
// cause. A null url counts as missing and gives 54, while a number in its place gives 53. Rates
// depend on where they stand: upstream takes "22050" as text, but the top-level sample_rate of
// mode 1 and outbound_sample_rate in dialog_attributes must be numbers, so "8000" and "16000" are
// refused there.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrvConfigResultTest,
    ::testing::Values(
        ResultCase{"no_url", R"({"ws_version":0})", kWs, 54},
        ResultCase{"url_not_string", R"({"url":5,"ws_version":0})", kWs, 53},
        ResultCase{"url_null", R"({"url":null,"ws_version":0})", kWs, 54},
        ResultCase{"mode0_url_only", R"({"url":"wss://a","ws_version":0})", kWs, 0},
        // Not a protocol mode: refused at once on the WebSocket chain.
        ResultCase{"mode9_url_only", R"({"url":"wss://a","ws_version":9})", kWs, 54},
        ResultCase{"mode99_url_only", R"({"url":"wss://a","ws_version":99})", kWs, 54},
        ResultCase{"mode_minus1_url_only", R"({"url":"wss://a","ws_version":-1})", kWs, 54},
        ResultCase{"rtc_mode99_url_only", R"({"url":"wss://a","ws_version":99})", kRtc, 0},
        ResultCase{"rtc_url_only", R"({"url":"wss://a"})", kRtc, 0},
        ResultCase{"rtc_no_url", R"({"apikey":"k"})", kRtc, 54},
        // Without ws_version mode 3 runs: token and appkey do not help.
        ResultCase{"default_mode3_needs_apikey", R"({"url":"wss://a","token":"t","appkey":"k"})",
                   kWs, 54},
        ResultCase{"mode3_complete",
                   R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w"})", kWs, 0},
        ResultCase{"mode3_no_app_id", R"({"url":"wss://a","apikey":"k","workspace_id":"w"})", kWs,
                   54},
        ResultCase{"mode3_no_workspace", R"({"url":"wss://a","apikey":"k","app_id":"a"})", kWs, 54},
        ResultCase{"mode3_apikey_number",
                   R"({"url":"wss://a","apikey":7,"app_id":"a","workspace_id":"w"})", kWs, 53},
        ResultCase{"mode1_token", R"({"url":"wss://a","ws_version":1,"token":"t"})", kWs, 0},
        ResultCase{"mode1_no_token", R"({"url":"wss://a","ws_version":1})", kWs, 54},
        ResultCase{"mode1_token_array", R"({"url":"wss://a","ws_version":1,"token":["t"]})", kWs,
                   53},
        ResultCase{"mode2_complete", R"({"url":"wss://a","ws_version":2,"appkey":"k","token":"t"})",
                   kWs, 0},
        ResultCase{"mode2_app_key", R"({"url":"wss://a","ws_version":2,"app_key":"k","token":"t"})",
                   kWs, 0},
        ResultCase{"mode2_no_appkey", R"({"url":"wss://a","ws_version":2,"token":"t"})", kWs, 54},
        ResultCase{"mode2_no_token", R"({"url":"wss://a","ws_version":2,"appkey":"k"})", kWs, 54},
        ResultCase{"ws_version_string", R"({"url":"wss://a","ws_version":"1","token":"t"})", kWs,
                   53},
        // A ferncloud url selects mode 3, but an explicit ws_version wins.
        ResultCase{"ferncloud_mode3", R"({"url":"wss://x.ferncloud.io","token":"t"})", kWs, 54},
        ResultCase{"ferncloud_ws_version2",
                   R"({"url":"wss://x.ferncloud.io","ws_version":2,"appkey":"k","token":"t"})", kWs,
                   0},
        ResultCase{"not_json", "{\"url\":", kWs, 53},
        ResultCase{"root_array", R"([{"url":"wss://a"}])", kWs, 53},
        // Sample rates: the table's, or 0 for the default; checked on both
        // chains and whichever mode reads them.
        ResultCase{"mode1_rate_text",
                   R"({"url":"wss://a","ws_version":1,"token":"t","sample_rate":"8000"})", kWs, 53},
        ResultCase{"mode1_rate_7",
                   R"({"url":"wss://a","ws_version":1,"token":"t","sample_rate":7})", kWs, 53},
        ResultCase{"mode1_rate_44100",
                   R"({"url":"wss://a","ws_version":1,"token":"t","sample_rate":44100})", kWs, 0},
        ResultCase{"mode1_rate_0",
                   R"({"url":"wss://a","ws_version":1,"token":"t","sample_rate":0})", kWs, 0},
        ResultCase{"mode3_upstream_rate_text",
                   R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",)"
                   R"("upstream":{"sample_rate":"abc"}})",
                   kWs, 53},
        ResultCase{"mode3_upstream_rate_22050",
                   R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",)"
                   R"("upstream":{"sample_rate":"22050"}})",
                   kWs, 0},
        ResultCase{"rtc_downstream_rate_7", R"({"url":"wss://a","downstream":{"sample_rate":7}})",
                   kRtc, 53},
        ResultCase{"mode2_attribute_rate_text",
                   R"({"url":"wss://a","ws_version":2,"appkey":"k","token":"t",)"
                   R"("dialog_attributes":{"outbound_sample_rate":"16000"}})",
                   kWs, 53},
        ResultCase{"builtin_extension_array",
                   R"({"url":"wss://a","ws_version":0,"biz_params":[1]})", kWs, 53}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.label; });

// A null text counts as success and leaves the defaults, which makes this the list of default
// values: protocol mode 3 for WebSocket, 2 for RTC, pcm audio, and voice detection on.
TEST(OrvConfigTest, NullTextChangesNothing) {
  OrvConfig config;
  EXPECT_EQ(config.UpdateOrvConfig(nullptr, 1, kWs), 0);
  EXPECT_EQ(config.GetWsProtocolVersion(), 3);
  EXPECT_EQ(config.GetRtcProtocolVersion(), 2);
  EXPECT_EQ(config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetType(), "AudioOnly");
  EXPECT_TRUE(config.GetVoiceDetectionEnabled());
  EXPECT_TRUE(config.GetEnableServerVadStart());
  EXPECT_FALSE(config.GetContinuousBidirectionalData());
  // Names added through orv_params come after these ten; a later test relies on that and finds its
  // own at index 10 and 11.
  EXPECT_EQ(config.GetExtendParamsNames().size(), 10u);
}

TEST(OrvConfigTest, LaterUpdateKeepsEarlierUrlAndToken) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":1,"token":"t1"})", 1, kWs), 0);
  // Required keys are checked against what the config holds after the update, not against this
  // text alone. The url and token of the first call still count, so the result is 0 although
  // neither is given again.
  EXPECT_EQ(config.UpdateOrvConfig(R"({"ws_version":1})", 1, kWs), 0);
  EXPECT_EQ(config.GetUrl(), "wss://a");
  EXPECT_EQ(config.GetToken(), "t1");
  // The notice about the url is logged even though the update succeeds.
  EXPECT_TRUE(capture.Contains("no url setting !!!"));
}

TEST(OrvConfigTest, GeneralKeys) {
  testing::LogCapture capture;
  OrvConfig config;
  // Mode 0 asks for nothing beyond the url, so the other keys here are free to be tested without
  // credentials.
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://h/p","ws_version":0,"enable_direct_host":true,
      "host":"10.0.0.1","type":"AudioAndVideo","user_agent":"ua","voice_detection_enabled":false,
      "dialog_id":"d1","task_id":"t1","rtc_version":3})",
                                   1, kWs),
            0);
  EXPECT_EQ(config.GetUrl(), "wss://h/p");
  EXPECT_EQ(config.GetWsProtocolVersion(), 0);
  EXPECT_TRUE(config.IsDirectHostEnabled());
  EXPECT_EQ(config.GetHost(), "10.0.0.1");
  EXPECT_EQ(config.GetType(), "AudioAndVideo");
  EXPECT_EQ(config.GetUserAgent(), "ua");
  EXPECT_FALSE(config.GetVoiceDetectionEnabled());
  // Tells a value the user gave from a default; the getter alone cannot show that difference.
  EXPECT_TRUE(config.IsVoiceDetectionEnabledSet());
  EXPECT_EQ(config.GetDialogId(), "d1");
  EXPECT_EQ(config.GetTaskId(), "t1");
  EXPECT_EQ(config.GetRtcProtocolVersion(), 3);
}

// Each mistyped key is named, and nothing of the text is taken.
TEST(OrvConfigTest, WrongTypesAreRefusedAndKeepValues) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":0,"enable_direct_host":"yes",
      "host":1,"type":[],"user_agent":{},"voice_detection_enabled":"false","dialog_id":2,
      "task_id":true,"rtc_version":"1","device_id":5})",
                                   1, kWs),
            53);
  // All nine mistakes have to appear, which means checking goes on past the first one.
  for (const char* line :
       {"enable_direct_host takes true or false, not \"yes\"",
        "host takes a string, not an integer", "type takes a string, not an array",
        "user_agent takes a string, not an object",
        "voice_detection_enabled takes true or false, not \"false\"", "dialog_id takes a string",
        "task_id takes a string, not true", "rtc_version takes an int, not \"1\"",
        "device_id takes a string"}) {
    EXPECT_TRUE(capture.Contains(line)) << line;
  }
  // The url and ws_version in this text are well formed, yet they are dropped with the rest: an
  // update is taken as a whole or not at all. The mode therefore stays at the default 3 and does
  // not become 0.
  EXPECT_EQ(config.GetUrl(), "");
  EXPECT_EQ(config.GetWsProtocolVersion(), 3);
  EXPECT_FALSE(config.IsDirectHostEnabled());
  EXPECT_EQ(config.GetHost(), "");
  EXPECT_EQ(config.GetType(), "AudioOnly");
  EXPECT_TRUE(config.GetVoiceDetectionEnabled());
  // A refused value must not count as the user's choice either.
  EXPECT_FALSE(config.IsVoiceDetectionEnabledSet());
  EXPECT_EQ(config.GetTaskId(), "");
  EXPECT_EQ(config.GetRtcProtocolVersion(), 2);
  EXPECT_EQ(config.GetDeviceId(), "");
}

struct DeviceCase {
  // A piece of JSON without outer braces, spliced into the text behind a comma.
  const char* members;
  const char* expected;
};

// The first non-empty string wins, in the order device_id, client_info.device.uuid,
// client_info.user_id. With an empty device_id and an empty uuid the result is "u2". Values of the
// wrong type inside client_info are passed over and the update still returns 0, unlike a mistyped
// device_id at the top level, which refuses the text.
TEST(OrvConfigTest, DeviceIdFallsBackToClientInfo) {
  const DeviceCase cases[] = {
      {R"("device_id":"dev")", "dev"},
      {R"("device_id":"","client_info":{"device":{"uuid":"u1"},"user_id":"u2"})", "u1"},
      {R"("device_id":"","client_info":{"device":{"uuid":""},"user_id":"u2"})", "u2"},
      {R"("client_info":{"device":"u1","user_id":"u2"})", "u2"},
      {R"("client_info":{"device":{"uuid":3},"user_id":7})", ""},
      {R"("client_info":"u3")", ""},
  };
  testing::LogCapture capture;
  for (const DeviceCase& c : cases) {
    OrvConfig config;
    const std::string json = std::string(R"({"url":"wss://a","ws_version":0,)") + c.members + "}";
    ASSERT_EQ(config.UpdateOrvConfig(json.c_str(), 1, kWs), 0) << json;
    EXPECT_EQ(config.GetDeviceId(), c.expected) << json;
  }
}

// Mode 1 knows two spellings for the outbound settings. With both present, outbound_format gives
// "opus" over "mp3" and outbound_sample_rate gives 24000 over 22050.
TEST(OrvConfigTest, DuplexKeys) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(
      config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":1,"token":"tok","session_id":"s",
      "format":"pcm","sample_rate":8000,"role_code":"r","out_format":"mp3","outbound_format":"opus",
      "out_sample_rate":22050,"outbound_sample_rate":24000})",
                             1, kWs),
      0);
  EXPECT_EQ(config.GetToken(), "tok");
  EXPECT_EQ(config.GetSessionId(), "s");
  EXPECT_EQ(config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetSampleRate(), 8000);
  EXPECT_EQ(config.GetRoleCode(), "r");
  EXPECT_EQ(config.GetOutboundFormat(), "opus");  // the second key wins
  EXPECT_EQ(config.GetOutboundSampleRate(), 24000);

  // A fresh config, so that out_format is seen working alone and the settings not given show their
  // defaults: rate 0 and format "pcm".
  OrvConfig only_first;
  ASSERT_EQ(only_first.UpdateOrvConfig(
                R"({"url":"wss://a","ws_version":1,"token":"t","out_format":"mp3"})", 1, kWs),
            0);
  EXPECT_EQ(only_first.GetOutboundFormat(), "mp3");
  EXPECT_EQ(only_first.GetSampleRate(), 0);
  EXPECT_EQ(only_first.GetFormat(), "pcm");
}

// In mode 2 the members of dialog_attributes feed the typed settings, and the settled values go
// back into the stored object. The text has no inbound_format, so "pcm" is added from the default,
// while the unknown member "extra" is kept.
TEST(OrvConfigTest, DuplexV2DialogAttributesAreWrittenBack) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":2,"appkey":"a1","app_key":"a2",
      "token":"t","dialog_attributes":{"voice":"v","outbound_format":"mp3",
      "outbound_sample_rate":16000,"voice_detection_enabled":false,"extra":1}})",
                                   1, kWs),
            0);
  // Both spellings are given, and app_key takes precedence over appkey.
  EXPECT_EQ(config.GetAppKey(), "a2");
  EXPECT_EQ(config.GetRoleCode(), "v");
  EXPECT_EQ(config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetOutboundFormat(), "mp3");
  EXPECT_EQ(config.GetOutboundSampleRate(), 16000);
  EXPECT_FALSE(config.GetVoiceDetectionEnabled());
  EXPECT_TRUE(config.IsVoiceDetectionEnabledSet());
  const Json::Value attributes = config.GetExtendParams("dialog_attributes");
  // Compact text is compared because == on Json::Value tells signed from unsigned numbers, a
  // difference the text does not show. Member order in the expected text is free, since the
  // library keeps object members sorted by key.
  EXPECT_EQ(config_json::WriteCompact(attributes),
            config_json::WriteCompact(Parse(R"({"voice":"v","inbound_format":"pcm",
      "outbound_format":"mp3","outbound_sample_rate":16000,"voice_detection_enabled":false,
      "extra":1})")));
  EXPECT_TRUE(attributes["outbound_sample_rate"].isUInt());
  ExpectCanonical(attributes);
}

// A string is stored as it is. It has no members to read, so the role code stays empty and nothing
// is written back.
TEST(OrvConfigTest, DuplexV2NonObjectDialogAttributesIsPassedThroughAsText) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(
      config.UpdateOrvConfig(
          R"({"url":"wss://a","ws_version":2,"appkey":"k","token":"t","dialog_attributes":"raw"})",
          1, kWs),
      0);
  EXPECT_EQ(config.GetExtendParams("dialog_attributes"), Json::Value("raw"));
  EXPECT_EQ(config.GetRoleCode(), "");
}

struct UpstreamModeCase {
  // Passed as the second argument of UpdateOrvConfig.
  int conv_mode;
  const char* expected_mode;  // null: no member written
};

// When upstream names no mode, one is derived from the conversation mode: 0 and 6 give tap2talk, 2
// gives push2talk, 1, 3, 4 and 5 give duplex. For a number outside the table, such as 9, the
// member is left out and not written as null.
TEST(OrvConfigTest, KestrumUpstreamModeFollowsConversationMode) {
  const UpstreamModeCase cases[] = {
      {0, "tap2talk"}, {1, "duplex"}, {2, "push2talk"}, {3, "duplex"},
      {4, "duplex"},   {5, "duplex"}, {6, "tap2talk"},  {9, nullptr},
  };
  testing::LogCapture capture;
  for (const UpstreamModeCase& c : cases) {
    OrvConfig config;
    // The text rate "16000abc" is read by its leading digits and gives 16000, whereas "abc" in the
    // result table has none and is refused with 53.
    ASSERT_EQ(
        config.UpdateOrvConfig(R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",
        "upstream":{"type":"AudioAndVideo","audio_format":"opus","sample_rate":"16000abc"}})",
                               c.conv_mode, kWs),
        0);
    const Json::Value upstream = config.GetExtendParams("upstream");
    // Must hold before the lookups below, because asking a string value for a member is an error
    // in the JSON library.
    ASSERT_TRUE(upstream.isObject()) << c.conv_mode;
    if (c.expected_mode == nullptr) {
      EXPECT_FALSE(upstream.isMember("mode"));
    } else {
      EXPECT_EQ(upstream["mode"], Json::Value(c.expected_mode)) << c.conv_mode;
    }
    EXPECT_EQ(config.GetType(), "AudioAndVideo");
    EXPECT_EQ(config.GetFormat(), "opus");
    EXPECT_EQ(config.GetSampleRate(), 16000);
  }
}

TEST(OrvConfigTest, KestrumUpstreamWithModeIsLeftUnchanged) {
  testing::LogCapture capture;
  OrvConfig config;
  const char* upstream = R"({"mode":"duplex","enable_server_vad_start":false})";
  const std::string json = std::string(R"({"url":"wss://a","apikey":"k","app_id":"a",)") +
                           R"("workspace_id":"w","upstream":)" + upstream + "}";
  // Conversation mode 2 would write push2talk. The text's own mode is duplex, so an unchanged
  // upstream shows that a given mode is respected.
  ASSERT_EQ(config.UpdateOrvConfig(json.c_str(), 2, kWs), 0);
  EXPECT_EQ(config.GetExtendParams("upstream"), Parse(upstream));
  EXPECT_EQ(config.GetSampleRate(), 0);
  EXPECT_FALSE(config.GetEnableServerVadStart());
  // From here on the value counts as the user's, and that makes the setter below a no-op that logs
  // a line.
  EXPECT_TRUE(config.IsEnableServerVadStartSet());
  // The user's choice is never overridden by the engine's rules.
  config.SetEnableServerVadStart(true);
  EXPECT_FALSE(config.GetEnableServerVadStart());
  EXPECT_EQ(config.GetExtendParams("upstream"), Parse(upstream));
  EXPECT_TRUE(capture.Contains("enable_server_vad_start setting by user, skip setting inside."));
}

// Mode 3 tells the service the inbound rate in upstream.sample_rate. A
// top-level "sample_rate" (the key of mode 1) means the same: it is the
// rate the audio is taken at and goes into upstream, unless upstream names
// its own.
TEST(OrvConfigTest, KestrumTakesTheTopLevelRateWhereUpstreamNamesNone) {
  // The keys are spliced into a complete mode 3 text; rate is what GetSampleRate must return, and
  // upstream is the stored object after the update.
  struct Case {
    const char* label;
    const char* keys;
    int rate;
    const char* upstream;
  };
  // In the first row the text has no upstream, so one is created with nothing but the rate;
  // conversation mode 2 adds no mode to it. The other rows name a mode themselves, which keeps a
  // derived push2talk out of the expected objects. With rates in both places, 48000 outside and
  // 16000 inside, the inner one wins.
  const Case cases[] = {
      {"top level only", R"("sample_rate":22050)", 22050, R"({"sample_rate":22050})"},
      {"upstream without a rate",
       R"("sample_rate":48000,"upstream":{"audio_format":"pcm","mode":"duplex"})", 48000,
       R"({"audio_format":"pcm","mode":"duplex","sample_rate":48000})"},
      {"upstream's own rate",
       R"("sample_rate":48000,"upstream":{"mode":"duplex","sample_rate":16000})", 16000,
       R"({"mode":"duplex","sample_rate":16000})"},
      {"neither", R"("upstream":{"audio_format":"pcm","mode":"duplex"})", 0,
       R"({"audio_format":"pcm","mode":"duplex"})"},
  };
  testing::LogCapture capture;
  for (const Case& c : cases) {
    // Adds the label to any failure below, since the rows share the same checks.
    SCOPED_TRACE(c.label);
    OrvConfig config;
    const std::string json =
        std::string(R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",)") + c.keys +
        "}";
    ASSERT_EQ(config.UpdateOrvConfig(json.c_str(), 2, kWs), 0);
    EXPECT_EQ(config.GetSampleRate(), c.rate);
    // This == also compares the kind of number, so the rate written into upstream must be held the
    // same way as one parsed from text.
    EXPECT_EQ(config.GetExtendParams("upstream"), Parse(c.upstream));
  }
}

// The service is asked in lower case and the answer decoded by the same name.
TEST(OrvConfigTest, KestrumDownstreamFormatIsLowerCasedForTheServiceAndTheDecoder) {
  testing::LogCapture capture;
  OrvConfig config;
  // The format is changed in the stored object as well as in the getter. The rate is handled
  // differently: the getter returns the number 24000, but the stored member stays the text
  // "24000".
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",
      "downstream":{"audio_format":"PCM","sample_rate":"24000"}})",
                                   1, kWs),
            0);
  EXPECT_EQ(config.GetOutboundFormat(), "pcm");
  EXPECT_EQ(config.GetOutboundSampleRate(), 24000);
  EXPECT_EQ(config.GetExtendParams("downstream"),
            Parse(R"({"audio_format":"pcm","sample_rate":"24000"})"));
}

TEST(OrvConfigTest, KestrumContinuousDataTurnsOpusIntoRawOpus) {
  testing::LogCapture capture;
  OrvConfig config;
  // Off by default, and then the same "opus" is kept as it is, as the conversation mode test
  // shows. Here it is switched on before the update reads the format.
  config.SetContinuousBidirectionalData(true);
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w",
      "upstream":{"audio_format":"opus","mode":"duplex"}})",
                                   1, kWs),
            0);
  EXPECT_EQ(config.GetFormat(), "raw-opus");
}

// An extension member must be an object or a string. A number refuses the whole text, and no entry
// is left behind under the name.
TEST(OrvConfigTest, TopLevelUpstreamNumberIsRefused) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(
      config.UpdateOrvConfig(
          R"({"url":"wss://a","apikey":"k","app_id":"a","workspace_id":"w","upstream":5})", 1, kWs),
      53);
  EXPECT_TRUE(capture.Contains("upstream takes an object or a string, not an integer: refused."));
  EXPECT_TRUE(config.GetExtendParams("upstream").isNull());
  EXPECT_TRUE(config.GetExtendParamsKeys("upstream").empty());
}

// The order of the two strings matters: "Stop_reason" as key matches the name "reason", but not
// the other way round.
struct MatchCase {
  const char* key;
  const char* name;
  bool matches;
};

// A key matches when it equals the name or ends in an underscore followed by the name, with at
// least one character before that underscore. In "x_a" the underscore is at position 1, so the
// name "a" matches; "_dialog_attributes" has it at position 0 and fails, and "ab" has none.
TEST(OrvConfigTest, ExtendKeyMatchingRule) {
  const MatchCase cases[] = {
      {"dialog_attributes", "dialog_attributes", true},
      {"my_dialog_attributes", "dialog_attributes", true},
      {"x_dialog_attributes", "dialog_attributes", true},
      {"xdialog_attributes", "dialog_attributes", false},
      {"_dialog_attributes", "dialog_attributes", false},  // underscore at position 0
      {"dialog_attributes_x", "dialog_attributes", false},
      {"Stop_reason", "reason", true},
      {"reason", "Stop_reason", false},
      {"a", "a", true},
      {"x_a", "a", true},
      {"ab", "a", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(OrvConfig::ExtendKeyMatches(c.key, c.name), c.matches) << c.key << " " << c.name;
  }
}

// Prefixed keys are judged more mildly than the built-in names themselves. Here x_biz_params with
// an array and my_images with a number are skipped and the update returns 0, while an array under
// plain biz_params gives 53. Accepted values are stored under the full key, not under the name
// that matched.
TEST(OrvConfigTest, ExtensionStepTakesObjectsAndStringsUnderTheirOwnKey) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":0,
      "my_dialog_attributes":{"a":1},"xdialog_attributes":{"b":2},"x_context":"ctx",
      "x_biz_params":[1,2],"my_images":3,"extra_info":{"e":true},
      "orv_rule":{"payload":["Stop_reason"]}})",
                                   1, kWs),
            0);
  EXPECT_EQ(config.GetExtendParams("my_dialog_attributes"), Parse(R"({"a":1})"));
  EXPECT_TRUE(config.GetExtendParams("xdialog_attributes").isNull());
  EXPECT_EQ(config.GetExtendParams("x_context"), Json::Value("ctx"));
  EXPECT_TRUE(config.GetExtendParams("x_biz_params").isNull());
  EXPECT_TRUE(config.GetExtendParams("my_images").isNull());
  // Looking up by name returns the keys that were stored for it; xdialog_attributes does not match
  // and is absent.
  EXPECT_EQ(config.GetExtendParamsKeys("dialog_attributes"),
            std::vector<std::string>{"my_dialog_attributes"});
  // The rule object is reached through its own getter.
  EXPECT_EQ(config.GetRule(), Parse(R"({"payload":["Stop_reason"]})"));
}

// Names from orv_params take effect with the next update, because the extension keys of the same
// text have been matched by then. Their values may be of any kind shown here, even the number 1 or
// an array, which the extension step would not take.
TEST(OrvConfigTest, OrvParamsAddNamesForLaterUpdates) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(
      config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":0,"orv_params":{"a":1,"b":[true]},
      "x_a":{"ignored":"the name a is not known yet"}})",
                             1, kWs),
      0);
  EXPECT_EQ(config.GetExtendParams("a"), Json::Value(1));
  EXPECT_EQ(config.GetExtendParams("b"), Parse(R"({"v":[true]})")["v"]);
  EXPECT_TRUE(config.GetExtendParams("x_a").isNull());
  const std::vector<std::string> names = config.GetExtendParamsNames();
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[10], "a");
  EXPECT_EQ(names[11], "b");

  // Neither url nor ws_version is repeated: the stored url and mode 0 still apply, otherwise the
  // result would be 54. Now that "a" is known, x_a is stored and the text under "a" replaces the
  // earlier number 1; "ab" matches no name.
  ASSERT_EQ(config.UpdateOrvConfig(R"({"x_a":{"k":"v"},"a":"text","ab":{"no":1}})", 1, kWs), 0);
  EXPECT_EQ(config.GetExtendParams("x_a"), Parse(R"({"k":"v"})"));
  EXPECT_EQ(config.GetExtendParams("a"), Json::Value("text"));
  EXPECT_TRUE(config.GetExtendParams("ab").isNull());
  EXPECT_EQ(config.GetExtendParamsKeys("a"), (std::vector<std::string>{"a", "x_a"}));
  // Adding a known name or an empty one is ignored, so the count stays at ten built-in names plus
  // two.
  config.AddExtendParamsName("a");
  config.AddExtendParamsName("");
  EXPECT_EQ(config.GetExtendParamsNames().size(), 12u);
}

TEST(OrvConfigTest, SetVoiceDetectionEnabledUpdatesDialogAttributes) {
  testing::LogCapture capture;
  // With no dialog_attributes stored, the setter changes the flag alone and creates no object.
  OrvConfig plain;
  plain.SetVoiceDetectionEnabled(false);
  EXPECT_FALSE(plain.GetVoiceDetectionEnabled());
  EXPECT_TRUE(plain.GetExtendParams("dialog_attributes").isNull());

  OrvConfig v2;
  ASSERT_EQ(v2.UpdateOrvConfig(R"({"url":"wss://a","ws_version":2,"appkey":"k","token":"t",
      "dialog_attributes":{"voice":"v"}})",
                               1, kWs),
            0);
  // An object is present this time, so the flag is written into it too and the stored JSON agrees
  // with the getter.
  v2.SetVoiceDetectionEnabled(false);
  EXPECT_EQ(v2.GetExtendParams("dialog_attributes")["voice_detection_enabled"], Json::Value(false));
}

TEST(OrvConfigTest, SetEnableServerVadStartWritesUpstreamOnlyInMode3) {
  testing::LogCapture capture;
  // A fresh config is already in mode 3, so no update is needed, and the setter creates upstream
  // if there is none.
  OrvConfig mode3;
  mode3.SetEnableServerVadStart(false);
  EXPECT_FALSE(mode3.GetEnableServerVadStart());
  EXPECT_EQ(mode3.GetExtendParams("upstream"), Parse(R"({"enable_server_vad_start":false})"));
  // The second call still takes effect, so a value set by this method does not count as the user's
  // choice; one read from the text does.
  mode3.SetEnableServerVadStart(true);
  EXPECT_EQ(mode3.GetExtendParams("upstream"), Parse(R"({"enable_server_vad_start":true})"));

  OrvConfig mode1;
  ASSERT_EQ(mode1.UpdateOrvConfig(R"({"url":"wss://a","ws_version":1,"token":"t","rtc_version":1})",
                                  1, kWs),
            0);
  // In mode 1 the flag changes but no upstream object may appear.
  mode1.SetEnableServerVadStart(false);
  EXPECT_FALSE(mode1.GetEnableServerVadStart());
  EXPECT_TRUE(mode1.GetExtendParams("upstream").isNull());

  // A string upstream passed through by the extension step has no members to set.
  OrvConfig text_upstream;
  ASSERT_EQ(text_upstream.UpdateOrvConfig(R"({"url":"wss://a","ws_version":0,"upstream":"opaque"})",
                                          1, kWs),
            0);
  // Must leave the stored string alone instead of replacing it with an object.
  text_upstream.SetEnableServerVadStart(false);
  EXPECT_EQ(text_upstream.GetExtendParams("upstream"), Json::Value("opaque"));
}

TEST(OrvConfigTest, FormatAndOutboundSetters) {
  testing::LogCapture capture;
  OrvConfig config;
  // An empty format is ignored, so the default stays.
  config.SetFormat("");
  EXPECT_EQ(config.GetFormat(), "pcm");
  config.SetFormat("opus");
  EXPECT_EQ(config.GetFormat(), "opus");
  config.SetOutboundFormat("mp3");
  config.SetOutboundSampleRate(24000);
  EXPECT_EQ(config.GetOutboundFormat(), "mp3");
  EXPECT_EQ(config.GetOutboundSampleRate(), 24000);
}

TEST(OrvConfigTest, TaskIdRefreshAndCopy) {
  testing::LogCapture capture;
  OrvConfig config;
  config.RefreshTaskId();
  const std::string first = config.GetTaskId();
  // The id is 32 lowercase hex digits without dashes; the next line checks the characters.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  config.RefreshTaskId();
  EXPECT_NE(config.GetTaskId(), first);

  config.SetTaskId("task-7");
  // Default-constructed first, so that the line below runs the assignment operator and not the
  // copy constructor.
  OrvConfig copy;
  copy = config;
  EXPECT_EQ(copy.GetTaskId(), "task-7");
  const OrvConfig& same = copy;
  copy = same;  // self-assignment keeps everything
  EXPECT_EQ(copy.GetTaskId(), "task-7");
}

// Two threads write while two read the same config. Writers store 32 equal characters, so a reader
// that catches a half-written id would see a mixture or a wrong length.
TEST(OrvConfigTest, TaskIdIsSafeAcrossThreads) {
  testing::LogCapture capture;
  OrvConfig config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The config is shared by reference, but t is copied, because the loop changes it while the
    // threads run.
    threads.emplace_back([&config, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          // t is 0 or 2 here, so the writers store runs of 'a' and of 'c', the two values the
          // readers accept.
          config.SetTaskId(std::string(32, static_cast<char>('a' + t)));
        } else {
          const std::string id = config.GetTaskId();
          // Empty is allowed too, since a reader may run before the first write.
          EXPECT_TRUE(id.empty() || id == std::string(32, 'a') || id == std::string(32, 'c'));
        }
      }
    });
  }
  // Joined before config goes out of scope, because the threads hold a reference to it; destroying
  // a joinable std::thread would also end the process.
  for (std::thread& thread : threads) thread.join();
}

TEST(OrvConfigTest, AssignmentCopiesEverySetting) {
  testing::LogCapture capture;
  OrvConfig config;
  ASSERT_EQ(config.UpdateOrvConfig(R"({"url":"wss://a","ws_version":2,"appkey":"k","token":"t",
      "host":"h","dialog_attributes":{"voice":"v"},"orv_rule":{"x":["y"]},"orv_params":{"p":1}})",
                                   1, kWs),
            0);
  // Uses the copy constructor; assignment is exercised in the task id test. The getters below
  // cover plain strings, the rule, the extension values and the list of names, where the added "p"
  // must come along.
  OrvConfig copy(config);
  EXPECT_EQ(copy.GetUrl(), "wss://a");
  EXPECT_EQ(copy.GetWsProtocolVersion(), 2);
  EXPECT_EQ(copy.GetAppKey(), "k");
  EXPECT_EQ(copy.GetToken(), "t");
  EXPECT_EQ(copy.GetHost(), "h");
  EXPECT_EQ(copy.GetRoleCode(), "v");
  EXPECT_EQ(copy.GetRule(), config.GetRule());
  EXPECT_EQ(copy.GetExtendParams("p"), Json::Value(1));
  EXPECT_EQ(copy.GetExtendParamsNames(), config.GetExtendParamsNames());
}

}  // namespace
}  // namespace redezur
