// A dialog request of each protocol mode against the simulated service, the
// way the WebSocket interaction protocol drives it: parameters by key,
// connect, start, speech commands and audio, the service's events through
// the callback table, stop and close.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dialog/orv_callback.h"
#include "dialog/orv_request.h"
#include "dialog/session/orv_session_base.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/mode_param.h"
#include "testing/dialog/orv_event_log.h"

namespace redezur {
namespace {

using testing::CommandNames;
using testing::OrvEventLog;
using testing::ParseJson;
using testing::Sha256Hex;

// The service is told to expect this token in modes 1 and 2, and kApiKey in mode 3. Each is a
// distinctive string, so the search of the captured log at the end of the mode test cannot match
// by chance.
const char kToken[] = "tok-E2E-0123456789abcdef";
const char kApiKey[] = "sk-E2E-kestrum-0123456789";

constexpr int kFailed = ToInt(OrvEventType::TaskFailed);
constexpr int kInitialized = ToInt(OrvEventType::Initialized);
constexpr int kStarted = ToInt(OrvEventType::Started);
constexpr int kStopped = ToInt(OrvEventType::Stopped);
constexpr int kBinary = ToInt(OrvEventType::Binary);
constexpr int kStateChanged = ToInt(OrvEventType::DialogStateChanged);

// Joins the recorded problems, one per line. A missing list also gives an empty string, because a
// const Json::Value yields null for an unknown key and null iterates as empty. An empty result
// therefore means little unless the record itself was checked first.
std::string Problems(const Json::Value& connection) {
  std::string out;
  for (const auto& p : connection["command_problems"]) out += p.asString() + "\n";
  return out;
}

// What differs between the modes for one dialog.
struct ModeCase {
  int mode;
  const char* name;
  const char* stop_speech;  // the command that ends the user's speech
  // Expected commands in the order the service records them. Audio frames are not listed, since
  // they are checked by count and hash.
  std::vector<std::string> commands;
  // Mode 1 is the only one with an Initialize step, hence its extra event. Mode 3 reports an audio
  // start right after Started.
  std::vector<int> opening;  // events up to the user's speech
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ModeCase& mode, std::ostream* os) { *os << mode.name; }

const std::vector<int> kTurn = testing::SimTurnEvents();

const ModeCase kModes[] = {
    {1,
     "Duplex",
     "StopHumanSpeech",
     {"Initialize", "Start", "SendHumanSpeech", "StopHumanSpeech", "Stop"},
     {kInitialized, kStarted}},
    {2, "VoiceChat", "StopSpeech", {"Start", "SendSpeech", "StopSpeech", "Stop"}, {kStarted}},
    {3,
     "Kestrum",
     "StopSpeech",
     {"Start", "SendSpeech", "StopSpeech", "Stop"},
     {kStarted, ToInt(OrvEventType::InboundAudioStarted)}},
};

// The request's parameters as the WebSocket protocol sets them, by key.
std::unique_ptr<OrvRequest> MakeRequest(int mode, OrvCallback* table, const std::string& url,
                                        const convtrans::WebSocketTcpOptions& options,
                                        const void* handle) {
  // The request takes ownership of param. The handle goes to the parameter object in every mode,
  // but to the request itself only in mode 3.
  std::unique_ptr<IOrvRequestParam> param = testing::ParamOfMode(mode, handle);
  auto request =
      std::make_unique<OrvRequest>(table, std::move(param), mode == 3 ? handle : nullptr, options);
  request->setParam("Url", url.c_str());
  request->setParam("Format", "pcm");
  request->setParam("SampleRate", "16000");
  // Mode 3 identifies itself with an API key, application and workspace, while the other modes use
  // a token, an Appkey and device details. The request headers checked at the end of the mode test
  // follow from this choice.
  if (mode == 3) {
    request->setParam("ApiKey", kApiKey);
    request->setParam("AppId", "app-e2e-1");
    request->setParam("WorkspaceId", "ws-e2e-1");
  } else {
    request->setParam("Token", kToken);
    request->setParam("Appkey", "appkey-e2e");
    request->setParam("Platform", "Linux");
    request->setParam("UserAgent", "redezur-e2e");
    request->setParam("DeviceId", "device-e2e");
  }
  request->setRecvTimeout(5000);
  return request;
}

class DialogE2eTest : public testing::DialogSimTest {
 protected:
  // Debug level lets detailed lines reach the capture, so the credential check searches those as
  // well.
  void SetUp() override { logsdk::Log::SetLevel(logsdk::Log::kDebug); }

  // Call this after StartSim, because the URL comes from the simulator. The log is attached to the
  // table before the request exists, so even the first event is recorded. The request keeps using
  // table_, so tests destroy it before the fixture goes away.
  std::unique_ptr<OrvRequest> Request(int mode) {
    log_.Attach(&table_);
    return MakeRequest(mode, &table_, sim_.Url("/ws/v1/dialog"), SimOptions(), this);
  }

  // Only success is remembered. After a timeout the next call waits again, while after a close has
  // been seen later calls return at once.
  bool WaitClosed() {
    if (!closed_) closed_ = sim_.WaitClosed(3000);
    return closed_;
  }

  // The close may have been waited for already.
  Json::Value Record() {
    WaitClosed();
    return sim_.Record(0);
  }

  testing::LogCapture capture_;
  bool closed_ = false;
  OrvCallback table_;
  OrvEventLog log_;
};

// The bool selects TLS, so three modes give six tests.
class DialogE2eModeTest : public DialogE2eTest,
                          public ::testing::WithParamInterface<std::tuple<ModeCase, bool>> {};

TEST_P(DialogE2eModeTest, RequestConnectsTalksAndStops) {
  const ModeCase& mode = std::get<0>(GetParam());
  const bool tls = std::get<1>(GetParam());
  // The pieces join into a one-key JSON object. The credential is inserted unescaped, so it must
  // contain no quotes or backslashes.
  ASSERT_TRUE(StartSim(
      std::string(R"({"expect_token":")") + (mode.mode == 3 ? kApiKey : kToken) + "\"}", tls));
  auto request = Request(mode.mode);

  ASSERT_EQ(request->connect(), 0);
  ASSERT_EQ(request->start(), 0);
  ASSERT_EQ(request->sendAction(kOrvActionSendHumanSpeech), 0);
  // 50 frames of 20 ms at 16 kHz, each different, none all zero.
  std::vector<uint8_t> sent;
  // A 20 ms frame of 16-bit mono at 16 kHz is 16000 * 0.02 * 2 = 640 bytes. The sizes cycle
  // through 640, 642 and 644, always whole samples, for a total of 32098 bytes. Frame 0 starts
  // with byte 1 and frame 1 with byte 14, so a lost, repeated or swapped frame changes the hash.
  for (int frame = 0; frame < 50; ++frame) {
    std::vector<uint8_t> bytes(640 + (frame % 3) * 2);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(frame * 13 + i + 1);
    ASSERT_EQ(request->sendAudio(bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(request->sendAction(kOrvActionStopHumanSpeech), 0);

  std::vector<int> expected = mode.opening;
  expected.insert(expected.end(), kTurn.begin(), kTurn.end());
  // Both waits come before stop, so that the service's turn has been reported by then. Stopping
  // earlier would make the exact event list below depend on timing.
  ASSERT_TRUE(log_.WaitType(kStateChanged, 3));
  ASSERT_TRUE(log_.WaitType(ToInt(OrvEventType::RespondingEnded)));
  ASSERT_EQ(request->stop(false), 0);
  ASSERT_TRUE(log_.WaitType(kStopped));
  // Destroying the request first means that an event delivered late, even during destruction,
  // would still show up in the comparison.
  request.reset();
  expected.push_back(kStopped);
  EXPECT_EQ(log_.Types(), expected);

  std::vector<uint8_t> received;
  // Audio is joined in arrival order for the hash below, and every event other than Binary must
  // carry a JSON object as its text.
  for (const auto& e : log_.All()) {
    EXPECT_EQ(e.user, &log_) << "type " << e.type;
    received.insert(received.end(), e.bytes.begin(), e.bytes.end());
    if (e.type != kBinary) {
      EXPECT_TRUE(ParseJson(e.text).isObject()) << e.text;
    }
  }
  // A fixed size keeps the later hash comparison from passing on two empty streams.
  EXPECT_EQ(received.size(), 6400u);

  const Json::Value record = Record();
  ASSERT_TRUE(record.isObject());
  EXPECT_EQ(CommandNames(record), mode.commands);
  EXPECT_EQ(record["checked_mode"].asInt(), mode.mode) << "the mode's checker ran";
  EXPECT_EQ(Problems(record), "");
  EXPECT_EQ(record["speech_bytes"].asUInt64(), sent.size());
  // The service must see the same 50 frames that were sent. Matching bytes alone would not reveal
  // frames that were merged or split.
  EXPECT_EQ(record["speech_frames"].asInt(), 50);
  EXPECT_EQ(record["speech_sha256"].asString(), Sha256Hex(sent)) << "every byte once, in order";
  EXPECT_EQ(record["audio_out_sha256"].asString(), Sha256Hex(received));
  EXPECT_EQ(record["ended_by"].asString(), "server-close");
  if (mode.mode == 3) {
    EXPECT_EQ(record["authorization"].asString(), std::string("bearer ") + kApiKey);
  } else {
    EXPECT_EQ(record["token_header"].asString(), kToken);
  }
  // Commands in the log never show the credential whole.
  EXPECT_FALSE(capture_.Contains(mode.mode == 3 ? kApiKey : kToken));
}

INSTANTIATE_TEST_SUITE_P(Modes, DialogE2eModeTest,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ModeCase, bool>>& info) {
                           // Gives names such as DuplexWs and KestrumWss. GoogleTest requires them
                           // to be unique and without spaces or punctuation.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Wss" : "Ws");
                         });

// How the service misbehaves, and what the request must report.
enum class Phase { kConnect, kStart, kDialog };

struct FailureCase {
  const char* name;
  // The script; "%STOP%" stands for the mode's speech-stop command.
  std::string script;
  // The step at which the failure surfaces. It decides which call must return an error and how far
  // the test goes.
  Phase phase;
  int event_type;   // the failure event the table must see
  int status_code;  // its status code; -1: the transport's, whatever it is
  int flag;
};

void PrintTo(const FailureCase& failure, std::ostream* os) { *os << failure.name; }

// Where the service supplies a code, in a failure reply or in the close frame, that code must
// reach the event. A bare drop carries none, so the client's own kOrvConnectionFailure is
// expected. The last three cases are triggered by the speech-stop command, so the dialog has
// started by then.
const FailureCase kFailures[] = {
    {"UpgradeRefused", R"({"reject_status":403})", Phase::kConnect, kFailed, -1, 1},
    {"StartRefused",
     R"({"replies":{"Start":[{"fail":{"code":44001,"message":"start refused","terminate":true}}]}})",
     Phase::kStart, kFailed, 44001, 1},
    {"StartDropped", R"({"replies":{"Start":[{"drop":true}]}})", Phase::kStart, kFailed,
     kOrvConnectionFailure, 1},
    {"TaskFails",
     R"({"replies":{"%STOP%":[{"fail":{"code":44002,"message":"task broke","terminate":true}}]}})",
     Phase::kDialog, kFailed, 44002, 1},
    {"ClosedWithErrorCode", R"({"replies":{"%STOP%":[{"close":4001,"reason":"server error"}]}})",
     Phase::kDialog, kFailed, 4001, 1},
    {"Dropped", R"({"replies":{"%STOP%":[{"delay_ms":50},{"drop":true}]}})", Phase::kDialog,
     kFailed, kOrvConnectionFailure, 1},
};

class DialogE2eFailureTest
    : public DialogE2eTest,
      public ::testing::WithParamInterface<std::tuple<ModeCase, FailureCase>> {};

TEST_P(DialogE2eFailureTest, ClientReportsTheFailure) {
  const ModeCase& mode = std::get<0>(GetParam());
  const FailureCase& failure = std::get<1>(GetParam());
  std::string script = failure.script;
  // For TaskFails the key becomes StopHumanSpeech in mode 1 and StopSpeech in the others. Scripts
  // without the placeholder must skip the replacement, because std::string::replace throws when
  // given npos. Only the first placeholder is replaced, so a script may hold one at most.
  const size_t at = script.find("%STOP%");
  if (at != std::string::npos) script.replace(at, 6, mode.stop_speech);
  ASSERT_TRUE(StartSim(script, false));
  auto request = Request(mode.mode);

  const int connected = request->connect();
  if (failure.phase == Phase::kConnect) {
    EXPECT_EQ(connected, 352);
  } else {
    ASSERT_EQ(connected, 0);
    const int started = request->start();
    // A refused start and a dropped one look the same to the caller, 352 from start. Only the
    // event's status code tells them apart.
    if (failure.phase == Phase::kStart) {
      EXPECT_EQ(started, 352);
      EXPECT_EQ(request->sendAction(kOrvActionSendHumanSpeech), 361) << "no actions unstarted";
    } else {
      ASSERT_EQ(started, 0);
      // The action itself succeeds, since the scripted failure is the service's answer to it and
      // arrives later as an event.
      ASSERT_EQ(request->sendAction(kOrvActionStopHumanSpeech), 0);
    }
  }
  // Waiting before stop ensures that the event comes from the scripted failure and not from the
  // shutdown.
  ASSERT_TRUE(log_.WaitType(failure.event_type));
  if (failure.phase == Phase::kDialog) {
    // The session closes its side once the dialog ended.
    EXPECT_TRUE(WaitClosed());
  }
  // Stopping must succeed even after a failed connect or start, so callers can clean up the same
  // way on every path.
  EXPECT_EQ(request->stop(false), 0);
  request.reset();

  // Read only after stop and destruction, so a duplicate reported by either would be counted.
  const std::vector<OrvEventLog::Entry> reported = log_.OfType(failure.event_type);
  ASSERT_EQ(reported.size(), 1u) << "one failure event, not a second one from the client";
  const OrvEventLog::Entry& e = reported[0];
  // A refused upgrade carries the transport's own code.
  if (failure.status_code >= 0) {
    EXPECT_EQ(e.status, failure.status_code);
  }
  EXPECT_EQ(e.flag, failure.flag);
  const Json::Value doc = ParseJson(e.text);
  if (failure.phase == Phase::kConnect) {
    // A transport failure: its bare text in mode 1, the failure document
    // carrying the same code and text in the others.
    if (mode.mode == 1) {
      EXPECT_FALSE(e.text.empty());
      EXPECT_FALSE(doc.isObject()) << e.text;
    } else {
      ASSERT_TRUE(doc.isObject()) << e.text;
      EXPECT_EQ(doc["header"]["name"].asString(), "TaskFailed");
      EXPECT_EQ(doc["header"]["status"].asInt(), e.status);
      EXPECT_FALSE(doc["header"]["status_text"].asString().empty());
    }
  } else if (failure.event_type == kStopped) {
    EXPECT_EQ(doc["payload"]["closecode"].asInt(), failure.status_code) << e.text;
  }

  // A refused upgrade is left out, because no command could be sent over it.
  if (failure.phase != Phase::kConnect) {
    const Json::Value record = Record();
    ASSERT_TRUE(record.isObject());
    EXPECT_EQ(Problems(record), "");
  }
}

// Six failures in three modes give 18 tests, with names such as VoiceChatStartDropped. All of them
// run without TLS.
INSTANTIATE_TEST_SUITE_P(Modes, DialogE2eFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<std::tuple<ModeCase, FailureCase>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace redezur

namespace redezur {
namespace {

// The simulator's checks can fail: a host's custom message that renames
// itself into a second Start under a foreign namespace is flagged.
TEST_F(DialogE2eTest, SimulatorRecordsCommandProblems) {
  ASSERT_TRUE(StartSim("{}", false));
  auto request = Request(2);
  ASSERT_EQ(request->connect(), 0);
  ASSERT_EQ(request->start(), 0);
  // The parameter only stores the message, and the action below sends it, so this order matters.
  ASSERT_EQ(request->setParam("CustomMessage",
                              R"({"header":{"name":"Start","namespace":"Other"},"payload":{}})"),
            0);
  ASSERT_EQ(request->sendAction(kOrvActionCustomMessage), 0);
  ASSERT_EQ(request->stop(false), 0);
  request.reset();

  const Json::Value record = Record();
  ASSERT_TRUE(record.isObject());
  // The custom message is recorded under the name it gave itself, at index 1. Stop still follows
  // it, so a flagged command is noted without ending the dialog.
  EXPECT_EQ(CommandNames(record), (std::vector<std::string>{"Start", "Start", "Stop"}));
  const std::string problems = Problems(record);
  EXPECT_NE(problems.find("namespace"), std::string::npos) << problems;
  EXPECT_NE(problems.find("task_id"), std::string::npos) << problems;
  // The problems are also attached to the offending command, not just to the list for the
  // connection.
  EXPECT_TRUE(record["commands"][1]["problems"].isArray());
}

}  // namespace
}  // namespace redezur
