/*
 * Runs orvSessionDuplexV2 against a simulated service and checks both ends: events, status and
 * logs on the client side, and the service's record of the connection. A test starts the simulator
 * with a JSON script, makes a parameter object and an event sink, and then goes through
 * constructor, initialize, start, actions and shutdown in that order. Events and the closing of
 * the connection can come later than the call that causes them, so tests wait on the sink or poll
 * with a time limit. The parameter object and the sink are declared before the session, so that
 * they outlive it.
 */
#include "dialog/mode2_voicechat/orv_session_duplex_v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/session_event_sink.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

// Distinctive on purpose, as the log test searches the whole captured log for this value and for
// the token.
constexpr const char* kAppKey = "appkey-7f3c9e1d5b2a";
constexpr const char* kToken = "token-3a9d5e7f1c0b";

using testing::CommandNames;
using testing::ParseJson;
using testing::Sha256Hex;
using testing::WaitUntil;

using EventSink = testing::SessionEventSink;

// The session with the base's silence keep-alive reachable, so audio tests
// can keep the 640-byte keep-alive frames out of the audio record.
class TestSession : public orvSessionDuplexV2 {
 public:
  using orvSessionBase::setSilenceKeepAliveMs;
  using orvSessionDuplexV2::orvSessionDuplexV2;
};

// Sets what the tests have in common. A session is given only a raw pointer to this object, so the
// caller has to keep it alive longer than the session.
std::unique_ptr<DuplexRequestParamV2> MakeParam() {
  auto param = std::make_unique<DuplexRequestParamV2>();
  param->setParam("Appkey", kAppKey);
  param->setParam("Token", kToken);
  param->setParam("UserAgent", "session-test");
  param->setParam("DeviceId", "device-1");
  param->setRecvTimeout(5000);
  return param;
}

// The received commands of one connection through the independent checker;
// its problems, one a line.
std::string CheckCommands(const Json::Value& record) {
  std::vector<std::string> texts;
  for (const Json::Value& c : record["commands"]) texts.push_back(c["text"].asString());
  return testing::RunSimChecker(
      "import checks_mode2\n"
      "for p in checks_mode2.check_all(sys.argv[1:]):\n"
      "    print(p)\n",
      texts);
}
// Plain ints, the form in which the sink lists event types.
constexpr int kStarted = ToInt(OrvEventType::Started);
constexpr int kFailed = ToInt(OrvEventType::TaskFailed);
constexpr int kStopped = ToInt(OrvEventType::Stopped);

// The simulated service for one test; wss:// by name ("localhost").
class VoiceChatSimTest : public testing::DialogSimTest {
 protected:
  std::string Url() const { return sim_.Url("/ws/v2", "localhost"); }
};

// Over ws:// and over wss:// with a test CA made for the run.
class VoiceChatDialogTest : public VoiceChatSimTest, public ::testing::WithParamInterface<bool> {};

class OrvSessionDuplexV2Test : public VoiceChatSimTest {};

// One dialog from connect to close: audio out, one turn back, two more commands, then shutdown.
// The first half judges the client by its events and status, the second by what the service
// recorded.
TEST_P(VoiceChatDialogTest, OverTheSimulatedService) {
  const bool tls = GetParam();
  testing::LogCapture capture;
  ASSERT_TRUE(StartSim(std::string(R"({"expect_token":")") + kToken + R"("})", tls));
  const convtrans::WebSocketTcpOptions options = SimOptions();
  auto param = MakeParam();
  EventSink sink;
  auto session = std::make_unique<TestSession>(Url(), param.get(), options);
  // Ten minutes, far longer than the test, so no keep-alive frame slips in; the frame count and
  // the hash below then cover the test's own audio alone.
  session->setSilenceKeepAliveMs(600000);
  session->setHandler(&sink);

  ASSERT_TRUE(session->initialize());
  EXPECT_EQ(session->getStatus(), kOrvStatusInitialized);
  ASSERT_TRUE(session->start());
  EXPECT_EQ(session->getStatus(), kOrvStatusStarted);
  EXPECT_TRUE(session->isPingThreadRunning());
  ASSERT_TRUE(sink.WaitCount(1, 5000));  // delivered right after the status moves
  ASSERT_EQ(sink.Types(), std::vector<int>{kStarted});
  const std::string dialog_id = ParseJson(sink.All()[0].text)["payload"]["dialog_id"].asString();
  ASSERT_FALSE(dialog_id.empty());

  // Audio: distinct bytes in every frame, so loss or reordering shows.
  std::string audio;
  // A fixed seed gives the same bytes in every run. The unsigned arithmetic wraps at 32 bits by
  // definition, and each byte is taken from bits 16 to 23.
  uint32_t seed = 12345;
  for (int frame = 0; frame < 25; ++frame) {
    std::vector<uint8_t> bytes(960);
    for (uint8_t& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    EXPECT_GT(session->sendAudio(bytes.data(), bytes.size()), 0);
    audio.append(bytes.begin(), bytes.end());
  }

  // One turn of the service, in order.
  ASSERT_TRUE(session->sendAction(kOrvActionStopHumanSpeech));
  // Started plus the ten events of one turn.
  ASSERT_TRUE(sink.WaitCount(11, 5000)) << sink.All().size();
  std::vector<int> turn = {kStarted};
  for (int type : testing::SimTurnEvents()) turn.push_back(type);
  EXPECT_EQ(sink.Types(), turn);
  size_t audio_in = 0;
  // Summed over the events, so it does not matter how the service's audio was split.
  for (const auto& e : sink.All()) audio_in += e.bytes;
  EXPECT_EQ(audio_in, 6400u);

  ASSERT_TRUE(session->sendAction(kOrvActionHumanRequestToSpeak));
  ASSERT_TRUE(sink.WaitType(ToInt(OrvEventType::RequestAccepted), 5000));
  Json::Value attributes;
  attributes["volume"] = 5;
  ASSERT_TRUE(session->updateAttributes(attributes));

  ASSERT_TRUE(session->shutdown());
  EXPECT_TRUE(sink.WaitType(kStopped, 5000));
  // The connection may still be closing when shutdown returns, hence the polling.
  EXPECT_TRUE(WaitUntil([&] { return !session->isConnected(); }, 3000));
  EXPECT_FALSE(session->isPingThreadRunning());
  // Shutdown does not move the status, so isConnected, and not the status, tells whether the
  // session is still open.
  EXPECT_EQ(session->getStatus(), kOrvStatusStarted);
  // Cleared so that the line can only come from the second shutdown, which finds the connection
  // gone and still returns true.
  capture.Clear();
  EXPECT_TRUE(session->shutdown());
  EXPECT_TRUE(capture.Contains("disconnected, skip shutdown"));
  session.reset();

  ASSERT_TRUE(sim_.WaitClosed(5000));
  Json::Value record = sim_.Record(0);
  // initialize sent nothing: the first frame of the connection is Start.
  EXPECT_EQ(CommandNames(record), (std::vector<std::string>{"Start", "StopSpeech", "RequestToSpeak",
                                                            "UpdateInfo", "Stop"}));
  EXPECT_EQ(CheckCommands(record), "");
  // After Started the commands carry the service's dialog id and Start's task id.
  const Json::Value start = ParseJson(record["commands"][0]["text"].asString());
  // Leaves out the first and the last command: Start goes out before the dialog id is known, and
  // Stop has no payload. With 5 commands, i runs from 1 to 3. The form i + 1 < size is used
  // because size is unsigned, and size - 1 would wrap for an empty list.
  for (Json::Value::ArrayIndex i = 1; i + 1 < record["commands"].size(); ++i) {
    const Json::Value doc = ParseJson(record["commands"][i]["text"].asString());
    EXPECT_EQ(doc["payload"]["dialog_id"].asString(), dialog_id) << i;
    EXPECT_EQ(doc["header"]["task_id"], start["header"]["task_id"]) << i;
  }
  EXPECT_EQ(record["token_header"].asString(), kToken);
  EXPECT_EQ(record["audio_frames"].asInt(), 25);
  // 25 frames of 960 bytes. The hash also catches a changed order, which the two counts cannot.
  EXPECT_EQ(record["audio_bytes"].asInt(), 24000);
  EXPECT_EQ(record["audio_sha256"].asString(), Sha256Hex(audio));
  EXPECT_EQ(record["ended_by"].asString(), "server-close");
}

INSTANTIATE_TEST_SUITE_P(Schemes, VoiceChatDialogTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "wss" : "ws";
                         });

TEST_F(OrvSessionDuplexV2Test, CommandLogsNeverShowTheAppKey) {
  testing::LogCapture capture;
  ASSERT_TRUE(StartSim("{}"));
  auto param = MakeParam();
  EventSink sink;
  {
    // The inner scope ends the session before the log is read, so lines from its destructor are
    // searched as well.
    orvSessionDuplexV2 session(Url(), param.get());
    session.setHandler(&sink);
    ASSERT_TRUE(session.initialize());
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(session.sendAction(kOrvActionHumanRequestToSpeak));
    ASSERT_TRUE(session.updateAttributes(Json::Value("x")));
    ASSERT_TRUE(session.shutdown());
  }
  const std::string logs = capture.Text();
  // This and the next two finds prove that commands were logged and masked; without them an empty
  // log would pass the checks for absence.
  EXPECT_NE(logs.find("Start with header("), std::string::npos);
  EXPECT_NE(logs.find("Send shutdown "), std::string::npos);
  EXPECT_NE(logs.find("\"appkey\":\"*"), std::string::npos);
  // The message is built only on failure and shows up to 300 characters from the start of the line
  // holding the key. If that is the first line, rfind gives npos, and npos + 1 is 0.
  EXPECT_EQ(logs.find(kAppKey), std::string::npos)
      << logs.substr(logs.rfind("\n", logs.find(kAppKey)) + 1, 300);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  // The texts on the wire carry the key unchanged.
  ASSERT_TRUE(sim_.WaitClosed(5000));
  Json::Value record = sim_.Record(0);
  for (const Json::Value& c : record["commands"]) {
    EXPECT_EQ(ParseJson(c["text"].asString())["header"]["appkey"].asString(), kAppKey);
  }
}

// How the service answers Start, and what the client has to make of it. start_replies is a JSON
// array that is pasted into the simulator's script.
struct StartFailureCase {
  const char* label;
  const char* start_replies;
  int recv_timeout_ms;
  int event_type;  // first event delivered
  int event_code;
  // Compared both ways, so a forced close that was not expected fails the case too.
  bool forced_close;
};

class VoiceChatStartFailureTest : public VoiceChatSimTest,
                                  public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(VoiceChatStartFailureTest, StartReturnsFalseAndTheSessionCloses) {
  const StartFailureCase& c = GetParam();
  testing::LogCapture capture;
  ASSERT_TRUE(StartSim(std::string(R"({"replies":{"Start":)") + c.start_replies + "}}"));
  auto param = MakeParam();
  // Replaces the 5000 ms from MakeParam. The silent service gets 600, because that case has to
  // wait out the whole time.
  param->setRecvTimeout(c.recv_timeout_ms);
  EventSink sink;
  orvSessionDuplexV2 session(Url(), param.get());
  session.setHandler(&sink);
  ASSERT_TRUE(session.initialize());

  EXPECT_FALSE(session.start());
  // Read without polling: by the time start returns false, the connection is closed and the ping
  // thread is not running.
  EXPECT_EQ(session.getStatus(), kOrvStatusFailed);
  EXPECT_FALSE(session.isConnected());
  EXPECT_FALSE(session.isPingThreadRunning());
  std::vector<EventSink::Event> events = sink.All();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, c.event_type) << events[0].text;
  EXPECT_EQ(events[0].status, c.event_code) << events[0].text;
  for (const auto& e : events) EXPECT_NE(e.type, kStarted);
  EXPECT_EQ(capture.Contains("wait _wsa close timeout, close force."), c.forced_close);
  EXPECT_TRUE(capture.Contains("start result with orv_status:3."));

  ASSERT_TRUE(sim_.WaitClosed(5000));
  // No Stop follows a failed Start, not even where the service kept the socket open.
  EXPECT_EQ(CommandNames(sim_.Record(0)), std::vector<std::string>{"Start"});
}

// A failure or close code sent by the service reaches the event unchanged, while a dropped
// connection and a missing answer both become kOrvConnectionFailure.
INSTANTIATE_TEST_SUITE_P(
    Refusals, VoiceChatStartFailureTest,
    ::testing::Values(
        StartFailureCase{"TerminatingFailure",
                         R"([{"fail":{"code":44001,"message":"no","terminate":true}}])", 5000,
                         kFailed, 44001, false},
        // Not asked to terminate: the base leaves the socket open, so the
        // wait for it to close ends by force.
        StartFailureCase{"FailureThatKeepsTheSocket",
                         R"([{"fail":{"code":44002,"message":"no","terminate":false}}])", 5000,
                         kFailed, 44002, true},
        StartFailureCase{"CloseCode", R"([{"close":4403,"reason":"denied"}])", 5000, kFailed, 4403,
                         false},
        StartFailureCase{"Drop", R"([{"drop":true}])", 5000, kFailed, kOrvConnectionFailure, false},
        StartFailureCase{"SilentService", "[]", 600, kFailed, kOrvConnectionFailure, false}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.label; });

struct ServiceEndCase {
  const char* label;
  const char* replies;
  int event_type;
  int event_code;
  int flag;
};

class VoiceChatServiceEndTest : public VoiceChatSimTest,
                                public ::testing::WithParamInterface<ServiceEndCase> {};

// The service ends a started dialog: the event reaches the handler, the
// session's side closes by itself and a later shutdown is harmless.
TEST_P(VoiceChatServiceEndTest, EventDeliveredAndConnectionClosed) {
  const ServiceEndCase& c = GetParam();
  testing::LogCapture capture;
  // Tied to RequestToSpeak, so the dialog starts normally and its end comes at a known point.
  ASSERT_TRUE(StartSim(std::string(R"({"replies":{"RequestToSpeak":)") + c.replies + "}}"));
  auto param = MakeParam();
  EventSink sink;
  orvSessionDuplexV2 session(Url(), param.get());
  session.setHandler(&sink);
  ASSERT_TRUE(session.initialize());
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.sendAction(kOrvActionHumanRequestToSpeak));

  // Started and the event that reports the end.
  ASSERT_TRUE(sink.WaitCount(2, 5000));
  EventSink::Event end = sink.All()[1];
  EXPECT_EQ(end.type, c.event_type) << end.text;
  EXPECT_EQ(end.status, c.event_code) << end.text;
  EXPECT_EQ(end.flag, c.flag) << end.text;
  // The close runs on a thread of its own; bounded generously for a loaded
  // machine, as "never" is what this tells apart.
  EXPECT_TRUE(WaitUntil([&] { return !session.isConnected(); }, 10000));
  EXPECT_EQ(session.getStatus(), kOrvStatusStarted);
  // Returns true on the closed connection as well, and sends no Stop, as the command list below
  // shows.
  EXPECT_TRUE(session.shutdown());
  EXPECT_FALSE(capture.Contains("wait _wsa close timeout, close force."));

  ASSERT_TRUE(sim_.WaitClosed(5000));
  EXPECT_EQ(CommandNames(sim_.Record(0)), (std::vector<std::string>{"Start", "RequestToSpeak"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, VoiceChatServiceEndTest,
    ::testing::Values(
        ServiceEndCase{"CloseCode", R"([{"close":4001,"reason":"bye"}])", kFailed, 4001, 1},
        ServiceEndCase{"Drop", R"([{"drop":true}])", kFailed, kOrvConnectionFailure, 1},
        ServiceEndCase{"TerminatingFailure", R"([{"fail":{"code":44003,"terminate":true}}])",
                       kFailed, 44003, 1}),
    [](const ::testing::TestParamInfo<ServiceEndCase>& info) { return info.param.label; });

TEST_F(OrvSessionDuplexV2Test, RefusedUpgradeThrowsFromTheConstructor) {
  testing::LogCapture capture;
  // Differs from the token in MakeParam, so the simulator turns the upgrade down.
  ASSERT_TRUE(StartSim(R"({"expect_token":"another-token"})"));
  auto param = MakeParam();
  try {
    // The connection is opened by the constructor, so a refusal shows up there and leaves no
    // session object that would have to be shut down.
    orvSessionDuplexV2 session(Url(), param.get());
    ADD_FAILURE() << "connected despite a refused upgrade";
  } catch (const util::ExceptionWithString& e) {
    // The code is the transport's; the session adds nothing and sends nothing.
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // Null if the simulator kept no record for the refused connection; in either case no command may
  // have arrived.
  Json::Value record = sim_.Record(0);
  EXPECT_TRUE(record.isNull() || record["commands"].empty());
}

}  // namespace
}  // namespace redezur
