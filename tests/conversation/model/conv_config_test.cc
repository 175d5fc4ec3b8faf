/*
 * Checks how ConvConfig turns a JSON text into settings, and what it does with texts it cannot
 * take. Most tests wrap a few members in the required protocol keys, run UpdateConvConfig on a
 * fresh record and read the result through the getters. Tables cover single keys, refusals with
 * their code and log line, and the rules that adjust the audio modules and the mode. Other tests
 * cover copying, derived frame lengths and the masking of secrets. A LogCapture is handed to the
 * record, so log lines are part of the expected behaviour.
 */
#include "conversation/model/conv_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json.h"

namespace redezur {
namespace {

// The protocol keys that a WebSocket-chain text without "ws_version" needs.
constexpr const char* kRequired = R"("url":"wss://dialog.test/ws","apikey":"key-1","app_id":"app",)"
                                  R"("workspace_id":"ws-1")";

// Puts the members after the required keys, with a comma only when there are some: an empty
// argument must not leave a trailing comma, which would turn a defaults test into a syntax error.
// The argument is bare members without braces, such as "mode":3.
std::string Config(const std::string& members) {
  std::string text = std::string("{") + kRequired;
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// Accepts exactly 32 lowercase hexadecimal digits: a UUID written without dashes. Uppercase digits
// fail as well.
bool IsUuidText(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ConvConfigTest, RequiredKeysOnlyGiveTheDefaults) {
  testing::LogCapture capture;
  ConvConfig config(&capture);
  // The last argument is true here, and the update then also draws a local task id, which the
  // final check of this test looks at.
  ASSERT_EQ(config.UpdateConvConfig(nullptr, Config("").c_str(), true), 0);
  EXPECT_EQ(config.GetChainMode(), kChainModeWebsocket);
  EXPECT_EQ(config.GetConvMode(), kModeMixDuplex);
  EXPECT_FALSE(config.IsModeSetByUser());
  EXPECT_EQ(config.GetLogLevel(), 2);
  EXPECT_EQ(config.GetLogFileSizeMb(), 50);
  EXPECT_EQ(config.GetLogFileCount(), 5);
  EXPECT_EQ(config.GetAudioSaveSizeMb(), 100);
  EXPECT_EQ(config.GetInitTimeout(), 4);
  EXPECT_EQ(config.GetRecvTimeout(), 2000);
  EXPECT_EQ(config.GetInboundFrameLen(), 320);
  // Derived rather than read from a key: 320 inbound samples at the default rates, where
  // downstream runs at three times the upstream rate, give 320 * 3 = 960.
  EXPECT_EQ(config.GetRefFrameLen(), 960);
  // Twice 256000, the largest inbound_frame_len that the refusal table lets through.
  EXPECT_EQ(config.GetMicRingBufferSize(), 512000);
  EXPECT_EQ(config.GetAecApplyScale(), 1000);
  EXPECT_EQ(config.GetAecCallbackFrameMs(), 10);
  EXPECT_TRUE(config.IsAecEnabled());
  EXPECT_FALSE(config.IsExternalAecEnabled());
  EXPECT_TRUE(config.IsVadEnabled());
  EXPECT_FALSE(config.IsExternalVadEnabled());
  EXPECT_FALSE(config.IsKwsEnabled());
  EXPECT_FALSE(config.IsExternalKwsEnabled());
  EXPECT_FALSE(config.orv_config.GetEnableServerVadStart());
  EXPECT_FALSE(config.orv_config.GetContinuousBidirectionalData());
  EXPECT_EQ(config.GetChannelSelect(), kChannelSelectStereo);
  EXPECT_EQ(config.GetHeartBeatIntervalMs(), 50000);
  EXPECT_EQ(config.GetPingIntervalMs(), 0);
  EXPECT_EQ(config.GetVadAsleepTailTimeout(), 2000);
  EXPECT_EQ(config.GetVadAwakeFrontTimeout(), 5000);
  EXPECT_TRUE(config.IsEventTrackerEnabled());
  // Without a word list the value is JSON null, not an empty object, so callers can tell that no
  // list was given.
  EXPECT_TRUE(config.GetKwsWordList().isNull());
  EXPECT_EQ(config.GetDebugPath(), "") << "no folder: no recordings, never /debug";
  EXPECT_FALSE(config.GetSaveLogFlag());
  EXPECT_TRUE(IsUuidText(config.GetLocalTaskId())) << config.GetLocalTaskId();
}

// One key, the getter that shows its effect and the value expected. The getter returns long long
// so that ints, enums and flags fit one table.
struct KeyCase {
  const char* label;
  const char* members;
  long long (*get)(const ConvConfig&);
  long long expected;
};

// Plain functions rather than member pointers, since the getters differ in return type; flags are
// turned into 1 or 0.
long long ChainMode(const ConvConfig& c) { return c.GetChainMode(); }
long long ConvModeOf(const ConvConfig& c) { return c.GetConvMode(); }
long long SetByUser(const ConvConfig& c) { return c.IsModeSetByUser() ? 1 : 0; }
long long LogLevel(const ConvConfig& c) { return c.GetLogLevel(); }
long long LogFileSize(const ConvConfig& c) { return c.GetLogFileSizeMb(); }
long long LogFileCount(const ConvConfig& c) { return c.GetLogFileCount(); }
long long AudioSaveSize(const ConvConfig& c) { return c.GetAudioSaveSizeMb(); }
long long InitTimeout(const ConvConfig& c) { return c.GetInitTimeout(); }
long long RecvTimeout(const ConvConfig& c) { return c.GetRecvTimeout(); }
long long AecScale(const ConvConfig& c) { return c.GetAecApplyScale(); }
long long AecFrame(const ConvConfig& c) { return c.GetAecCallbackFrameMs(); }
long long FrameLen(const ConvConfig& c) { return c.GetInboundFrameLen(); }
long long Ping(const ConvConfig& c) { return c.GetPingIntervalMs(); }
long long HeartBeat(const ConvConfig& c) { return c.GetHeartBeatIntervalMs(); }
long long Channel(const ConvConfig& c) { return c.GetChannelSelect(); }
long long SaveLog(const ConvConfig& c) { return c.GetSaveLogFlag() ? 1 : 0; }
long long SaveWav(const ConvConfig& c) { return c.GetSaveWavFlag() ? 1 : 0; }
long long AsleepTail(const ConvConfig& c) { return c.GetVadAsleepTailTimeout(); }
long long AwakeFront(const ConvConfig& c) { return c.GetVadAwakeFrontTimeout(); }
long long IndependentKws(const ConvConfig& c) { return c.IsIndependentKwsMode() ? 1 : 0; }

class ConvConfigKeyTest : public ::testing::TestWithParam<KeyCase> {};

// Each row gets a fresh record, so a value can come only from the row's own members or from a
// default.
TEST_P(ConvConfigKeyTest, ReadsKey) {
  const KeyCase& c = GetParam();
  testing::LogCapture capture;
  ConvConfig config(&capture);
  ASSERT_EQ(config.UpdateConvConfig(nullptr, Config(c.members).c_str(), false), 0) << c.members;
  EXPECT_EQ(c.get(config), c.expected) << c.members;
}

// The rows also fix less obvious rules. Names ignore case, and several spellings map to one mode.
// A mode given by name counts as set by the user, while the same mode as a number does not. An int
// log_level is stored unchecked, even 7. A null keeps the default, and 10.0 passes as an int. The
// save flags need a debug path, and the two wake-word timeouts are read only inside
// key_words_spotting_attributes. Labels become test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConvConfigKeyTest,
    ::testing::Values(
        KeyCase{"chain_int", R"("chain_mode":1)", ChainMode, 1},
        KeyCase{"chain_rtc_upper", R"("chain_mode":"RTC")", ChainMode, 1},
        KeyCase{"chain_ws", R"("chain_mode":"ws")", ChainMode, 0},
        KeyCase{"chain_websocket", R"("chain_mode":"WebSocket")", ChainMode, 0},
        KeyCase{"mode_name_upper", R"("mode":"KWS_DUPLEX")", ConvModeOf, 3},
        KeyCase{"mode_name_sets_user", R"("mode":"KWS_DUPLEX")", SetByUser, 1},
        KeyCase{"mode_number", R"("mode":3)", ConvModeOf, 3},
        KeyCase{"mode_number_not_user", R"("mode":3)", SetByUser, 0},
        KeyCase{"mode_tap2talk", R"("mode":"tap2talk")", ConvModeOf, 0},
        KeyCase{"mode_tap_to_talk", R"("mode":"tap_to_talk")", ConvModeOf, 0},
        KeyCase{"mode_mix_duplex", R"("mode":"mix_duplex")", ConvModeOf, 1},
        KeyCase{"mode_duplex", R"("mode":"duplex")", ConvModeOf, 1},
        KeyCase{"mode_push_to_talk", R"("mode":"push_to_talk")", ConvModeOf, 2},
        KeyCase{"mode_push2talk", R"("mode":"Push2Talk")", ConvModeOf, 2},
        KeyCase{"mode_mix_kws_duplex", R"("mode":"mix_kws_duplex")", ConvModeOf, 3},
        KeyCase{"mode_cloud_duplex", R"("mode":"cloud_duplex")", ConvModeOf, 4},
        KeyCase{"mode_full_duplex", R"("mode":"full_duplex")", ConvModeOf, 5},
        KeyCase{"mode_tap2talk_once", R"("mode":"tap2talk_once")", ConvModeOf, 6},
        KeyCase{"mode_tap_to_talk_once", R"("mode":"tap_to_talk_once")", ConvModeOf, 6},
        KeyCase{"log_level_int", R"("log_level":4)", LogLevel, 4},
        KeyCase{"log_level_unchecked_int", R"("log_level":7)", LogLevel, 7},
        KeyCase{"log_level_warn", R"("log_level":"WARN")", LogLevel, 3},
        KeyCase{"log_level_warning", R"("log_level":"warning")", LogLevel, 3},
        KeyCase{"log_level_verbose", R"("log_level":"verbose")", LogLevel, 0},
        KeyCase{"log_level_none", R"("log_level":"none")", LogLevel, 5},
        KeyCase{"log_file_size", R"("log_file_size":20)", LogFileSize, 20},
        KeyCase{"log_file_count", R"("log_file_count":9)", LogFileCount, 9},
        KeyCase{"audio_save_size", R"("audio_save_size":10)", AudioSaveSize, 10},
        KeyCase{"audio_save_size_null", R"("audio_save_size":null)", AudioSaveSize, 100},
        KeyCase{"init_timeout", R"("init_timeout":0)", InitTimeout, 0},
        KeyCase{"recv_timeout", R"("recv_timeout":500)", RecvTimeout, 500},
        KeyCase{"recv_timeout_negative", R"("recv_timeout":-1)", RecvTimeout, -1},
        KeyCase{"aec_apply_scale", R"("aec_apply_scale":800)", AecScale, 800},
        KeyCase{"aec_callback_frame_ms", R"("aec_callback_frame_ms":20)", AecFrame, 20},
        KeyCase{"inbound_frame_len", R"("inbound_frame_len":640)", FrameLen, 640},
        KeyCase{"ping_interval", R"("ping_interval_ms":1000)", Ping, 1000},
        KeyCase{"heart_beat_interval", R"("heart_beat_interval_ms":3000)", HeartBeat, 3000},
        KeyCase{"channel_select", R"("channel_select":0)", Channel, 0},
        KeyCase{"save_log_true", R"("debug_path":"/tmp/d","save_log":true)", SaveLog, 1},
        KeyCase{"save_log_string", R"("debug_path":"/tmp/d","save_log":"TRUE")", SaveLog, 1},
        KeyCase{"save_wav_false_string", R"("debug_path":"/tmp/d","save_wav":"false")", SaveWav, 0},
        KeyCase{"save_wav_true", R"("debug_path":"/tmp/d","save_wav":true)", SaveWav, 1},
        KeyCase{"save_flags_need_debug_path", R"("debug_path":"","save_log":true)", SaveLog, 0},
        KeyCase{"asleep_tail", R"("key_words_spotting_attributes":{"vad_asleep_tail_timeout":900})",
                AsleepTail, 900},
        KeyCase{"asleep_tail_top_level_ignored", R"("vad_asleep_tail_timeout":900)", AsleepTail,
                2000},
        KeyCase{"awake_front", R"("key_words_spotting_attributes":{"vad_awake_front_timeout":900})",
                AwakeFront, 900},
        KeyCase{"audio_save_size_float_integral", R"("audio_save_size":10.0)", AudioSaveSize, 10},
        KeyCase{"independent_kws",
                R"("key_words_spotting_attributes":{"independent_kws_mode":true})", IndependentKws,
                1}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.label; });

// The text is an owned string because Config builds it at run time; a bare pointer into that
// temporary would dangle.
struct FailureCase {
  const char* label;
  std::string text;
  int expected;
};

// The failures here are found while settings are being taken over: 54 when something a protocol
// needs is absent or the word list is not an array, 13 when the mode number is out of range.
// Numbers 0 to 6 name modes, so 9 and -1 both fail.
TEST(ConvConfigTest, FailuresStopTheUpdate) {
  const FailureCase cases[] = {
      {"empty_object", "{}", 54},
      {"mode_9", Config(R"("mode":9)"), 13},
      {"mode_negative", Config(R"("mode":-1)"), 13},
      {"mode1_without_token", Config(R"("ws_version":1)"), 54},
      {"word_list_object",
       Config(R"("mode":3,"key_words_spotting_attributes":{"word_list":{"w":"hi"}})"), 54},
      {"word_list_string", Config(R"("key_words_spotting_attributes":{"word_list":"hi"})"), 54},
  };
  for (const FailureCase& c : cases) {
    testing::LogCapture capture;
    ConvConfig config(&capture);
    // The last argument is true on purpose. A successful update would then draw a local task id,
    // so the empty id checked below shows that the failure ended the work first.
    EXPECT_EQ(config.UpdateConvConfig(nullptr, c.text.c_str(), true), c.expected) << c.label;
    // Neither the forced rules nor a new local task id follow a failure.
    EXPECT_EQ(config.GetLocalTaskId(), "") << c.label;
    EXPECT_FALSE(config.orv_config.GetContinuousBidirectionalData()) << c.label;
  }
}

TEST(ConvConfigTest, MissingUrlFailsBeforeModuleAttributes) {
  testing::LogCapture capture;
  ConvConfig config(&capture);
  // Written without Config, so there is no url. The mode has already been stored when the absent
  // url is noticed, and it stays stored although the update returns 54.
  EXPECT_EQ(config.UpdateConvConfig(nullptr, R"({"mode":"push2talk"})", false), 54);
  EXPECT_EQ(config.GetConvMode(), kModePushToTalk);
  // Push-to-talk switches the echo canceller off once its module rule runs, so a canceller that is
  // still on shows where the update stopped.
  EXPECT_TRUE(config.IsAecEnabled());  // the push-to-talk rule has not run
  EXPECT_TRUE(capture.Contains("Update OrvConfig failed:54."));
}

// A host's mistake fails the update before any setting changes: the record
// keeps every value it had, no forced rule runs and no task id is drawn.
TEST(ConvConfigTest, MistakesAreRefusedBeforeAnySettingChanges) {
  // Besides the code, a row names a part of the error line, so that a text refused for some other
  // reason does not pass as the expected refusal.
  struct Case {
    const char* label;
    std::string text;
    int code;
    const char* logged;  // the error line names the mistake
  };
  // Boundary rows worth knowing: 2.5 is no int although 10.0 is taken elsewhere as 10; 3000000000
  // is past the int limit of 2147483647; 256001 is one sample more than the longest microphone
  // frame. Flags take booleans or the words true and false, so "yes", "off", 0 and 1 are refused.
  // Sample rates must be ones the library takes, hence 7, 12345 and 96000 fail, and
  // dialog_attributes does not take a rate written as text.
  const Case cases[] = {
      {"syntax error", "{\"mode\":", kInvalidParameters, "wrong json format"},
      {"not json", "not json", kInvalidParameters, "wrong json format"},
      {"array", "[1,2]", kInvalidParameters, "the root is not an object"},
      {"string", "\"text\"", kInvalidParameters, "the root is not an object"},
      {"null", "null", kInvalidParameters, "the root is not an object"},
      {"empty", "", kInvalidParameters, "wrong json format"},
      {"misspelt mode", Config(R"("mode":"push_to_tlak")"), kInvalidConvMode,
       "invalid conv_mode \"push_to_tlak\", refused"},
      {"empty mode", Config(R"("mode":"")"), kInvalidConvMode, "invalid conv_mode \"\", refused"},
      {"array mode", Config(R"("mode":[2])"), kInvalidConvMode,
       "invalid conv_mode an array, refused"},
      {"bool mode", Config(R"("mode":true)"), kInvalidConvMode, "invalid conv_mode true, refused"},
      {"chain name", Config(R"("chain_mode":"udp")"), kInvalidParameters,
       "invalid chain_mode \"udp\", refused: it takes an int or ws, websocket or rtc."},
      {"chain bool", Config(R"("chain_mode":true)"), kInvalidParameters,
       "chain_mode takes an int or a name, not true"},
      {"log level name", Config(R"("log_level":"loud")"), kInvalidParameters,
       "invalid log_level \"loud\""},
      {"log level object", Config(R"("log_level":{"v":1})"), kInvalidParameters,
       "log_level takes an int or a name, not an object"},
      {"size as text", Config(R"("log_file_size":"20")"), kInvalidParameters,
       "log_file_size takes an int, not \"20\""},
      {"size fraction", Config(R"("log_file_size":2.5)"), kInvalidParameters,
       "log_file_size takes an int, not a number that is no int"},
      {"size past int", Config(R"("log_file_size":3000000000)"), kInvalidParameters,
       "log_file_size takes an int, not an integer outside the int range"},
      {"count bool", Config(R"("log_file_count":true)"), kInvalidParameters,
       "log_file_count takes an int, not true"},
      {"timeout text", Config(R"("init_timeout":"8")"), kInvalidParameters,
       "init_timeout takes an int"},
      {"frame ms array", Config(R"("aec_callback_frame_ms":[20])"), kInvalidParameters,
       "aec_callback_frame_ms takes an int, not an array"},
      {"frame len text", Config(R"("inbound_frame_len":"640")"), kInvalidParameters,
       "inbound_frame_len takes an int"},
      {"frame len past the microphone ring", Config(R"("inbound_frame_len":256001)"),
       kInvalidParameters,
       "inbound_frame_len 256001 is not a frame length: it takes 1 to 256000 (samples of one "
       "microphone frame): refused."},
      {"interval text", Config(R"("heart_beat_interval_ms":"3000")"), kInvalidParameters,
       "heart_beat_interval_ms takes an int"},
      {"channel text", Config(R"("channel_select":"0")"), kInvalidParameters,
       "channel_select takes an int"},
      {"workspace number", Config(R"("workspace":5)"), kInvalidParameters,
       "workspace takes a string, not an integer"},
      {"flag word", Config(R"("save_log":"yes")"), kInvalidParameters,
       "save_log takes true or false, not \"yes\""},
      {"flag number", Config(R"("save_log":1)"), kInvalidParameters,
       "save_log takes true or false, not an integer"},
      {"module flag number", Config(R"("enable_aec_module":0)"), kInvalidParameters,
       "enable_aec_module takes true or false"},
      {"attribute flag word",
       Config(R"("voice_activity_detection_attributes":{"enable_vad_module":"off"})"),
       kInvalidParameters,
       "voice_activity_detection_attributes.enable_vad_module takes true or false, not \"off\""},
      {"attributes text", Config(R"("acoustic_echo_cancelling_attributes":"off")"),
       kInvalidParameters, "acoustic_echo_cancelling_attributes takes an object"},
      {"kws timeout text",
       Config(R"("key_words_spotting_attributes":{"vad_awake_front_timeout":"900"})"),
       kInvalidParameters, "key_words_spotting_attributes.vad_awake_front_timeout takes an int"},
      {"protocol key type", Config(R"("ws_version":"1")"), kInvalidParameters,
       "ws_version takes an int, not \"1\""},
      {"credential type", Config(R"("token":12345678901234)"), kInvalidParameters,
       "token takes a string, not a value of type integer"},
      {"rate of 7 Hz", Config(R"("upstream":{"audio_format":"pcm","sample_rate":7})"),
       kInvalidParameters, "upstream.sample_rate 7 Hz is not a sample rate the library takes"},
      {"rate text without a number", Config(R"("upstream":{"sample_rate":"fast"})"),
       kInvalidParameters, "upstream.sample_rate takes a sample rate in Hz, not \"fast\""},
      {"negative rate", Config(R"("downstream":{"sample_rate":-5})"), kInvalidParameters,
       "downstream.sample_rate -5 Hz is not"},
      {"mode 1 rate", Config(R"("ws_version":1,"token":"t","sample_rate":96000)"),
       kInvalidParameters, "sample_rate 96000 Hz is not"},
      {"outbound rate", Config(R"("outbound_sample_rate":12345)"), kInvalidParameters,
       "outbound_sample_rate 12345 Hz is not"},
      {"dialog attribute rate", Config(R"("dialog_attributes":{"outbound_sample_rate":"16000"})"),
       kInvalidParameters,
       "dialog_attributes.outbound_sample_rate takes a sample rate in Hz (an int)"},
      {"pass-through number", Config(R"("upstream":5)"), kInvalidParameters,
       "upstream takes an object or a string, not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture capture;
    ConvConfig config(&capture);
    // First gives the record values other than the defaults, mode 2 and log level 4. On an
    // untouched record a refused text and one that reset everything would look the same.
    ASSERT_EQ(
        config.UpdateConvConfig(
            nullptr, Config(R"("mode":"push2talk","log_level":4,"ws_version":0)").c_str(), false),
        0);
    // A known id makes a redraw visible, since the update below runs with the last argument true.
    config.SetLocalTaskId("kept");
    // Push-to-talk with continuous data would be switched to cloud duplex by
    // the forced rules, were they to run.
    config.orv_config.SetContinuousBidirectionalData(true);
    // Drops the lines of the setup call, so that the checks below see only what the refused text
    // logged.
    capture.Clear();
    EXPECT_EQ(config.UpdateConvConfig(nullptr, c.text.c_str(), true), c.code);
    EXPECT_EQ(config.GetConvMode(), kModePushToTalk);
    EXPECT_EQ(config.GetLogLevel(), 4);
    EXPECT_EQ(config.orv_config.GetWsProtocolVersion(), 0);
    EXPECT_EQ(config.GetLocalTaskId(), "kept");
    EXPECT_FALSE(capture.Contains("Force switch conv_mode"));
    bool logged = false;
    // Text and priority must match in the same piece. Priority 6 is an error; the same words
    // logged as a warning, which is 5, would not count.
    for (const auto& piece : capture.Pieces()) {
      logged = logged || (piece.priority == 6 && piece.text.find(c.logged) != std::string::npos);
    }
    EXPECT_TRUE(logged) << capture.Text();
  }
}

// Keys that neither part reads are named once each and the rest is read.
TEST(ConvConfigTest, UnknownKeysAreNamedAndIgnored) {
  testing::LogCapture capture;
  ConvConfig config(&capture);
  // Three keys are strays: a misspelt one, an unknown member beside a known attribute, and a
  // spotter key placed at the top level. The members of upstream and orv_params, the my_context
  // object and x_biz are there to show that they raise no warning.
  ASSERT_EQ(
      config.UpdateConvConfig(
          nullptr,
          Config(R"("enable_aec_modul":false,"mode":"tap2talk","log_level":1,)"
                 R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false,"gain":3},)"
                 R"("upstream":{"audio_format":"pcm","vendor_member":1},"my_context":{"a":1},)"
                 R"("orv_params":{"biz":1},"x_biz":"s","vad_asleep_tail_timeout":900)")
              .c_str(),
          false),
      0);
  // The misspelt key does not fail the update, unlike a misspelt mode value, and the good keys
  // after it still take effect.
  EXPECT_EQ(config.GetConvMode(), kModeTapToTalk);
  EXPECT_EQ(config.GetLogLevel(), 1);
  EXPECT_FALSE(config.IsAecEnabled()) << "the attribute beside the unknown one is read";
  EXPECT_EQ(config.orv_config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetVadAsleepTailTimeout(), 2000) << "the spotter's key is read in its object";
  std::vector<std::string> warned;
  for (const auto& piece : capture.Pieces()) {
    // Only the part from "unknown key" on is kept, so whatever a line starts with does not matter
    // to the comparison.
    const size_t at = piece.text.find("unknown key ");
    if (at == std::string::npos) continue;
    EXPECT_EQ(piece.priority, 5) << piece.text;
    warned.push_back(piece.text.substr(at));
  }
  // The service's members of the pass-through objects and the extension
  // keys are not unknown.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "unknown key acoustic_echo_cancelling_attributes.gain, ignored.",
                        "unknown key enable_aec_modul, ignored.",
                        "unknown key vad_asleep_tail_timeout, ignored.",
                    }));
}

TEST(ConvConfigTest, NullTextTakesOnlyTheBaseWorkspace) {
  testing::LogCapture capture;
  ConvConfig base(&capture);
  // The base gets a log level of 0 as well, so that the test can tell taking the workspace from
  // taking the whole record.
  ASSERT_EQ(base.UpdateConvConfig(nullptr, Config(R"("workspace":"/data/w","log_level":0)").c_str(),
                                  false),
            0);
  ConvConfig config(&capture);
  // A null text is not an error: it returns 0 without asking for the url and the other required
  // keys, and still draws a task id.
  EXPECT_EQ(config.UpdateConvConfig(&base, nullptr, true), 0);
  EXPECT_EQ(config.GetWorkspace(), "/data/w");
  // 2 is the default; the base's 0 was not carried over.
  EXPECT_EQ(config.GetLogLevel(), 2);
  EXPECT_TRUE(IsUuidText(config.GetLocalTaskId()));
}

// Texts Connect refuses before any work: one past the size cap, and a
// protocol mode no session speaks.
TEST(ConvConfigTest, OversizedTextsAndUnknownProtocolModesAreRefused) {
  struct Case {
    const char* label;
    std::string text;
    int expected;
  };
  const std::string pad = R"("pad":")";
  // Length of the text with an empty pad value. Adding kMaxConfigTextBytes - frame letters then
  // gives a text of exactly the cap, however long the required keys are.
  const size_t frame = Config(pad + "\"").size();
  const Case cases[] = {
      {"10 MB", Config(pad + std::string(10 * 1048576, 'p') + "\""), kInvalidParameters},
      {"one past the cap", Config(pad + std::string(kMaxConfigTextBytes + 1 - frame, 'p') + "\""),
       kInvalidParameters},
      {"at the cap", Config(pad + std::string(kMaxConfigTextBytes - frame, 'p') + "\""), 0},
      {"ws_version 99", Config(R"("ws_version":99)"), kUnsupportedMode},
      {"ws_version -1", Config(R"("ws_version":-1)"), kUnsupportedMode},
      {"ws_version 0", Config(R"("ws_version":0)"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture capture;
    ConvConfig config(&capture);
    EXPECT_EQ(config.UpdateConvConfig(nullptr, c.text.c_str(), false), c.expected);
    // Applies to the accepted text as well as the refused ones: a huge text must not flood the log
    // in either case.
    for (const auto& piece : capture.Pieces()) {
      EXPECT_LT(piece.text.size(), 4096u) << "the text is never logged whole";
    }
  }
}

// Where the recordings and the log file go, and when there is no such folder.
TEST(ConvConfigTest, DebugPathAndTheSaveFlags) {
  struct Case {
    const char* label;
    const char* members;
    const char* debug_path;
    bool saving;         // save_log and save_wav stay as asked
    const char* logged;  // a line that must be logged, or empty
  };
  const Case cases[] = {
      {"workspace default", R"("workspace":"/data/x")", "/data/x/debug", true,
       "no debug_path setting, use default workspace/debug"},
      {"given path", R"("workspace":"/data/x","debug_path":"/tmp/d")", "/tmp/d", true, ""},
      {"no workspace, no path", "", "", false,
       "The debug path is empty, take save_wav and save_log to false."},
      {"empty path", R"("workspace":"/data/x","debug_path":"")", "", false,
       "The debug path is empty, take save_wav and save_log to false."},
      {"NUL in the path", R"("debug_path":"/tmp/d\u0000/etc")", "", false,
       "debug_path holds a NUL character, refused."},
      {"NUL in the workspace", R"("workspace":"/data\u0000/x")", "", false,
       "debug_path holds a NUL character, refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture capture;
    ConvConfig config(&capture);
    // The comma goes in only after a non-empty row, because Config already places one before the
    // members.
    const std::string members = std::string(c.members) + (*c.members != '\0' ? "," : "") +
                                R"("save_log":true,"save_wav":true)";
    // A refused or empty path still returns 0: it costs the recordings, not the whole update.
    ASSERT_EQ(config.UpdateConvConfig(nullptr, Config(members).c_str(), false), 0);
    EXPECT_EQ(config.GetDebugPath(), c.debug_path);
    EXPECT_EQ(config.GetSaveLogFlag(), c.saving);
    EXPECT_EQ(config.GetSaveWavFlag(), c.saving);
    if (*c.logged != '\0') {
      EXPECT_TRUE(capture.Contains(c.logged)) << capture.Text();
    }
  }
}

// The save flags log their value only when given as JSON booleans.
TEST(ConvConfigTest, SaveFlagLinesOnlyForBooleans) {
  struct Case {
    const char* members;
    bool logged;
  };
  const Case cases[] = {
      {R"("debug_path":"/tmp/d","save_log":true,"save_wav":false)", true},
      {R"("debug_path":"/tmp/d","save_log":"true","save_wav":"false")", false},
  };
  // The debug path in both rows is needed, since without one the save flags would be cleared and
  // the check on save_log would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    testing::LogCapture capture;
    ConvConfig config(&capture);
    ASSERT_EQ(config.UpdateConvConfig(nullptr, Config(c.members).c_str(), false), 0);
    EXPECT_TRUE(config.GetSaveLogFlag());
    EXPECT_EQ(capture.Contains("save_logs_flag is true"), c.logged);
    EXPECT_EQ(capture.Contains("save_wavs_flag is false"), c.logged);
  }
}

// The members of one text and the module state that results. final_mode is listed apart from the
// input because some rules replace the mode that was asked for.
struct ModuleCase {
  const char* label;
  const char* members;
  bool aec, external_aec, vad, external_vad, kws, external_kws;
  int channel;
  bool server_vad_start;
  bool voice_detection;
  int final_mode;
};

class ConvConfigModuleTest : public ::testing::TestWithParam<ModuleCase> {};

// The switches are checked after the update, so a row shows the combined result of the user's
// keys, the rules of the mode and any later mode change. The last argument is false here, and the
// rules run all the same.
TEST_P(ConvConfigModuleTest, AppliesPerModeRules) {
  const ModuleCase& c = GetParam();
  testing::LogCapture capture;
  ConvConfig config(&capture);
  ASSERT_EQ(config.UpdateConvConfig(nullptr, Config(c.members).c_str(), false), 0);
  EXPECT_EQ(config.IsAecEnabled(), c.aec);
  EXPECT_EQ(config.IsExternalAecEnabled(), c.external_aec);
  EXPECT_EQ(config.IsVadEnabled(), c.vad);
  EXPECT_EQ(config.IsExternalVadEnabled(), c.external_vad);
  EXPECT_EQ(config.IsKwsEnabled(), c.kws);
  EXPECT_EQ(config.IsExternalKwsEnabled(), c.external_kws);
  EXPECT_EQ(config.GetChannelSelect(), c.channel);
  EXPECT_EQ(config.orv_config.GetEnableServerVadStart(), c.server_vad_start);
  EXPECT_EQ(config.orv_config.GetVoiceDetectionEnabled(), c.voice_detection);
  EXPECT_EQ(config.GetConvMode(), c.final_mode);
}

// Patterns to keep when adding rows: turning the echo canceller off turns the external one on and
// selects channel 1, and likewise a detector or spotter turned off hands over to its external
// counterpart, unless the text sets that one itself. A nested attribute is read before the
// top-level key, and null counts as absent. Spotter keys matter only in mode 3. Push-to-talk turns
// the local modules off even when asked to keep the canceller, but keeps a channel the user chose.
// Full duplex keeps its detector on regardless.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConvConfigModuleTest,
    ::testing::Values(
        ModuleCase{"tap2talk", R"("mode":0)", true, false, true, false, false, false, 2, false,
                   true, 0},
        ModuleCase{"tap2talk_aec_off",
                   R"("mode":0,"acoustic_echo_cancelling_attributes":{"enable_aec_module":false})",
                   false, true, true, false, false, false, 1, false, true, 0},
        ModuleCase{"tap2talk_once_aec_off_top_level", R"("mode":6,"enable_aec_module":"FALSE")",
                   false, true, true, false, false, false, 1, false, true, 6},
        ModuleCase{"duplex_external_aec", R"("mode":1,"enable_external_aec_module":true)", true,
                   true, true, false, false, false, 2, false, true, 1},
        ModuleCase{"duplex_null_attribute_falls_back",
                   R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":null},)"
                   R"("enable_aec_module":false)",
                   false, true, true, false, false, false, 1, false, true, 1},
        ModuleCase{"duplex_vad_off",
                   R"("voice_activity_detection_attributes":{"enable_vad_module":false})", true,
                   false, false, true, false, false, 2, false, true, 1},
        // Without any detector the service detects speech: cloud duplex.
        ModuleCase{"duplex_all_vad_off",
                   R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                   R"("enable_external_vad_module":false})",
                   true, false, false, false, false, false, 2, true, true, 4},
        ModuleCase{"duplex_kws_ignored", R"("enable_kws_module":true)", true, false, true, false,
                   false, false, 2, false, true, 1},
        ModuleCase{"push2talk",
                   R"("mode":"push2talk","voice_detection_enabled":false,"enable_aec_module":true)",
                   false, false, false, false, false, false, 1, true, true, 2},
        ModuleCase{"push2talk_channel", R"("mode":2,"channel_select":0)", false, false, false,
                   false, false, false, 0, true, true, 2},
        ModuleCase{"kws_duplex", R"("mode":3)", true, false, true, false, true, false, 2, false,
                   true, 3},
        ModuleCase{"kws_duplex_kws_true_external",
                   R"("mode":3,"key_words_spotting_attributes":{"enable_kws_module":"true",)"
                   R"("enable_external_kws_module":true})",
                   true, false, true, false, true, true, 2, false, true, 3},
        ModuleCase{"kws_duplex_kws_off",
                   R"("mode":3,"key_words_spotting_attributes":{"enable_kws_module":false})", true,
                   false, true, false, false, true, 2, false, true, 3},
        ModuleCase{
            "kws_duplex_aec_off_string",
            R"("mode":3,"acoustic_echo_cancelling_attributes":{"enable_aec_module":"false"})",
            false, true, true, false, true, false, 1, false, true, 3},
        ModuleCase{"cloud_duplex", R"("mode":4)", false, true, false, false, false, false, 2, true,
                   true, 4},
        ModuleCase{"full_duplex_vad_off_still_on", R"("mode":5,"enable_vad_module":false)", true,
                   false, true, false, false, false, 2, true, true, 5},
        // The service's own start detection, set by the user, switches to full duplex.
        ModuleCase{"duplex_user_server_vad",
                   R"("mode":1,"upstream":{"enable_server_vad_start":true,"audio_format":"opus"})",
                   true, false, true, false, false, false, 2, true, true, 5},
        ModuleCase{"duplex_user_server_vad_no_local_vad",
                   R"("upstream":{"enable_server_vad_start":true},"enable_vad_module":false,)"
                   R"("enable_external_vad_module":true)",
                   true, false, false, true, false, false, 2, true, true, 4}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.label; });

// Asking the service to detect the start of speech in duplex mode has a chain of effects: the mode
// becomes full duplex, data flows both ways continuously, and the audio format is rewritten.
TEST(ConvConfigTest, ContinuousDataUsesRawOpus) {
  testing::LogCapture capture;
  ConvConfig config(&capture);
  ASSERT_EQ(
      config.UpdateConvConfig(
          nullptr,
          Config(R"("mode":1,"upstream":{"enable_server_vad_start":true,"audio_format":"opus"})")
              .c_str(),
          false),
      0);
  EXPECT_TRUE(config.orv_config.GetContinuousBidirectionalData());
  // The text asked for "opus"; with continuous data the format is replaced, so code that needs the
  // effective format must read it after the update.
  EXPECT_EQ(config.orv_config.GetFormat(), "raw-opus");
  EXPECT_EQ(config.GetConvMode(), kModeFullDuplex);
}

// The spotter gets an object with the list under "word_list", not the bare array from the text.
// The expected text is built by applying the same wrapping in Python, so member order and number
// formatting are compared too.
TEST(ConvConfigTest, WordListIsWrappedInAnObject) {
  testing::LogCapture capture;
  // The elements are of mixed kinds on purpose: an object, a string and a number all pass through
  // unchanged, since only the outer array is required.
  const std::string words = R"([{"name":"hello","threshold":0.5},"plain",3])";
  ConvConfig config(&capture);
  ASSERT_EQ(config.UpdateConvConfig(
                nullptr,
                Config(std::string(R"("mode":3,"key_words_spotting_attributes":{"word_list":)") +
                       words + "}")
                    .c_str(),
                false),
            0);
  std::string reference;
  ASSERT_TRUE(testing::PythonCompactJson(words, "obj = {'word_list': obj}", &reference));
  EXPECT_EQ(config_json::WriteCompact(config.GetKwsWordList()), reference);

  // A top-level word list is not the spotter's.
  ConvConfig top(&capture);
  // The misplaced key does not fail the update; it just has no effect on the spotter.
  ASSERT_EQ(top.UpdateConvConfig(nullptr, Config(R"("word_list":["a"])").c_str(), false), 0);
  EXPECT_TRUE(top.GetKwsWordList().isNull());
}

// The reference frame covers the same time as the microphone frame, so its length is inbound
// length * downstream rate / upstream rate, with defaults of 16000 Hz upstream and 48000 Hz
// downstream.
TEST(ConvConfigTest, RefFrameLenScalesByTheConfiguredRates) {
  struct RateCase {
    const char* members;
    int expected;
  };
  // Worked through: 320 * 48000 / 8000 = 1920, and 320 * 24000 / 16000 = 480. A rate of 0 counts
  // as not given, hence 960 again. In the last row the product 256000 * 48000 is about 12.3
  // billion, past a 32-bit int, although the quotient 1536000 fits; the arithmetic has to be wider
  // than the result.
  const RateCase cases[] = {
      {"", 960},
      {R"("upstream":{"sample_rate":8000,"mode":"duplex"})", 1920},
      {R"("downstream":{"sample_rate":24000})", 480},
      {R"("inbound_frame_len":640,"upstream":{"sample_rate":16000,"mode":"x"},)"
       R"("downstream":{"sample_rate":16000})",
       640},
      {R"("upstream":{"sample_rate":0,"mode":"x"})", 960},
      // The longest frame taken, at the largest rate ratio: no overflow.
      {R"("inbound_frame_len":256000,"upstream":{"sample_rate":8000,"mode":"x"})", 1536000},
  };
  testing::LogCapture capture;
  for (const RateCase& c : cases) {
    // Built anew inside the loop, because a rate kept from the row before would change the next
    // quotient.
    ConvConfig config(&capture);
    ASSERT_EQ(config.UpdateConvConfig(nullptr, Config(c.members).c_str(), false), 0);
    EXPECT_EQ(config.GetRefFrameLen(), c.expected) << c.members;
  }
}

TEST(ConvConfigTest, ModeNames) {
  testing::LogCapture capture;
  ConvConfig config(&capture);
  const char* const names[] = {"tap2talk",     "duplex",      "push2talk",    "kws_duplex",
                               "cloud_duplex", "full_duplex", "tap2talk_once"};
  // The position in the array is the mode number, so the names must stay in the order of the
  // modes.
  for (int mode = 0; mode < 7; ++mode) EXPECT_STREQ(config.GetConvModeName(mode), names[mode]);
  EXPECT_STREQ(config.GetConvModeName(7), "unknown");
  // -1 is not treated like 7: it gives "duplex", the name of mode 1, which is also the mode of a
  // record left at its defaults.
  EXPECT_STREQ(config.GetConvModeName(-1), "duplex");
}

// Guards against a setting that is added to the record but forgotten in its assignment. Give a new
// setting a value here that differs from its default, otherwise a lost copy goes unnoticed.
TEST(ConvConfigTest, AssignmentCarriesEverySetting) {
  testing::LogCapture capture;
  ConvConfig parsed(&capture);
  // The numbers are chosen to differ from the defaults, for example 7 instead of 50 for the log
  // file size and 13 instead of 2000 for the tail timeout. They are also mostly distinct, so two
  // settings swapped in the copy show up.
  ASSERT_EQ(
      parsed.UpdateConvConfig(
          nullptr,
          Config(R"("mode":"kws_duplex","chain_mode":"ws","workspace":"/w","debug_path":"/d",)"
                 R"("save_log":true,"save_wav":true,"log_level":1,"log_file_size":7,)"
                 R"("log_file_count":3,"audio_save_size":9,"init_timeout":6,"recv_timeout":700,)"
                 R"("aec_apply_scale":900,"aec_callback_frame_ms":20,"inbound_frame_len":640,)"
                 R"("ping_interval_ms":11,"heart_beat_interval_ms":12,"channel_select":1,)"
                 R"("key_words_spotting_attributes":{"word_list":["hi"],)"
                 R"("independent_kws_mode":true,"vad_asleep_tail_timeout":13,)"
                 R"("vad_awake_front_timeout":14})")
              .c_str(),
          true),
      0);
  // These two ids come from setters and not from the text, so they check that values set after
  // parsing are carried as well.
  parsed.SetDialogId("dialog-1");
  parsed.SetSessionId("session-1");
  // The target starts with a null log argument and no settings, so what the getters return below
  // must have come through the assignment.
  ConvConfig copy(nullptr);
  copy = parsed;
  EXPECT_EQ(copy.GetConvMode(), 3);
  EXPECT_TRUE(copy.IsModeSetByUser());
  EXPECT_EQ(copy.GetWorkspace(), "/w");
  EXPECT_EQ(copy.GetDebugPath(), "/d");
  EXPECT_TRUE(copy.GetSaveLogFlag());
  EXPECT_TRUE(copy.GetSaveWavFlag());
  EXPECT_EQ(copy.GetLogLevel(), 1);
  EXPECT_EQ(copy.GetLogFileSizeMb(), 7);
  EXPECT_EQ(copy.GetLogFileCount(), 3);
  EXPECT_EQ(copy.GetAudioSaveSizeMb(), 9);
  EXPECT_EQ(copy.GetInitTimeout(), 6);
  EXPECT_EQ(copy.GetRecvTimeout(), 700);
  EXPECT_EQ(copy.GetAecApplyScale(), 900);
  EXPECT_EQ(copy.GetAecCallbackFrameMs(), 20);
  EXPECT_EQ(copy.GetInboundFrameLen(), 640);
  EXPECT_EQ(copy.GetPingIntervalMs(), 11);
  EXPECT_EQ(copy.GetHeartBeatIntervalMs(), 12);
  EXPECT_EQ(copy.GetChannelSelect(), 1);
  EXPECT_TRUE(copy.IsKwsEnabled());
  EXPECT_TRUE(copy.IsIndependentKwsMode());
  EXPECT_EQ(copy.GetVadAsleepTailTimeout(), 13);
  EXPECT_EQ(copy.GetVadAwakeFrontTimeout(), 14);
  EXPECT_EQ(copy.GetKwsWordList(), parsed.GetKwsWordList());
  EXPECT_EQ(copy.GetDialogId(), "dialog-1");
  EXPECT_EQ(copy.GetSessionId(), "session-1");
  // The id is random, so it is compared with the source: a copy keeps the id and does not draw its
  // own.
  EXPECT_EQ(copy.GetLocalTaskId(), parsed.GetLocalTaskId());
  EXPECT_EQ(copy.orv_config.GetApiKey(), "key-1");
  EXPECT_EQ(copy.orv_config.GetUrl(), "wss://dialog.test/ws");
  // Construction from a copy is a separate path from assignment; a few values from both the record
  // and its orv_config are enough to see that it carries them.
  ConvConfig constructed(copy);
  EXPECT_EQ(constructed.GetAecCallbackFrameMs(), 20);
  EXPECT_EQ(constructed.orv_config.GetWorkspaceId(), "ws-1");
}

// Secrets must never reach a log line whole, whatever path the text takes.
TEST(ConvConfigTest, NoSecretIsLoggedWhole) {
  // One value per place a secret can sit in, each with its own first four characters, so a failure
  // names the key that leaked.
  const std::vector<std::string> secrets = {
      "TOKENSECRET0123456789abcdef", "APPKEYSECRET0123456789abcd", "APP2KEYSECRET0123456789abc",
      "APIKEYSECRET0123456789abcd",  "NESTEDTOKENSECRET012345678", "URLTOKENSECRET0123456789ab",
      "PARAMSAPIKEYSECRET01234567",  "UPSTREAMKEYSECRET012345678",
  };
  // Left without the outer braces so that the loops below can append further members. The secrets
  // sit in the url query, in top-level keys, in pass-through objects and two levels deep inside
  // orv_params.
  const std::string body =
      R"("url":"wss://dialog.test/ws?token=URLTOKENSECRET0123456789ab&x=1",)"
      R"("token":"TOKENSECRET0123456789abcdef","appkey":"APPKEYSECRET0123456789abcd",)"
      R"("app_key":"APP2KEYSECRET0123456789abc","apikey":"APIKEYSECRET0123456789abcd",)"
      R"("app_id":"a","workspace_id":"w",)"
      R"("dialog_attributes":{"token":"NESTEDTOKENSECRET012345678","voice":"v"},)"
      R"("orv_params":{"biz":{"apikey":"PARAMSAPIKEYSECRET01234567"}},)"
      R"("upstream":{"app_key":"UPSTREAMKEYSECRET012345678"},)"
      R"("orv_rule":{"payload":["biz"]})";
  std::vector<std::string> texts;
  // Four protocol versions, each with and without the RTC chain, give eight texts, because
  // different protocols read and log different keys.
  for (const char* version : {"1", "2", "3", "0"}) {
    texts.push_back("{" + body + R"(,"ws_version":)" + version + "}");
    texts.push_back("{" + body + R"(,"chain_mode":"rtc","ws_version":)" + version + "}");
  }
  const std::string valid = texts.front();
  // Cutting the text in half leaves secrets in front of the error, where a parser message that
  // quotes its input would show them.
  texts.push_back(valid.substr(0, valid.size() / 2));         // syntax error
  texts.push_back(valid.substr(0, valid.size() - 1) + ",}");  // syntax error at the end
  texts.push_back("[" + valid + "]");                         // not an object
  // Wrong types are a path of their own: the refusal describes the offending value, and here the
  // value of enable_aec_module itself contains a secret.
  texts.push_back("{" + body +
                  R"(,"mode":{"token":"x"},"log_level":[1],"save_log":7,)"
                  R"("enable_aec_module":{"apikey":"APIKEYSECRET0123456789abcd"},"ws_version":2})");
  texts.push_back(R"({"token":12345678901234,"apikey":["APIKEYSECRET0123456789abcd"]})");

  // Set before anything is parsed, so that the most detailed lines are captured too; at a higher
  // level the test would pass without having seen them.
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  testing::LogCapture capture;
  for (const std::string& text : texts) {
    ConvConfig config(&capture);
    // The result is ignored on purpose, since several of the texts are meant to fail and only the
    // log matters.
    config.UpdateConvConfig(nullptr, text.c_str(), true);
    // Copying the protocol part and asking for its extension objects exercises further code that
    // handles secrets, after the update itself is over.
    OrvConfig copy = config.orv_config;
    copy.GetExtendParams("dialog_attributes");
    copy.GetExtendParams("biz");
    copy.GetExtendParams("upstream");
  }
  // An empty log would satisfy the searches below without proving anything, so the test stops here
  // if nothing was captured.
  ASSERT_FALSE(capture.Pieces().empty());
  std::string joined;
  // The pieces are joined without a separator, so a secret split over two log pieces is still
  // found.
  for (const testing::LogCapture::Piece& piece : capture.Pieces()) joined += piece.text;
  for (const std::string& secret : secrets) {
    EXPECT_EQ(joined.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(capture.Contains(secret)) << secret;
    // Not even the first characters of a secret are shown.
    EXPECT_EQ(joined.find(secret.substr(0, 4)), std::string::npos) << secret;
  }
  // The masked forms show that the keys were read.
  EXPECT_TRUE(capture.Contains("part token is <27 characters>"));
  EXPECT_TRUE(capture.Contains("apikey is <26 characters>"));
  // Shows that the malformed texts got as far as the parser's error line, so that line was part of
  // the search as well.
  EXPECT_TRUE(capture.Contains("wrong json format"));
}

}  // namespace
}  // namespace redezur
