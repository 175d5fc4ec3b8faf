/*
 * Drives orvSessionDuplex over a WebSocket against the simulator process and compares three views
 * of each run: the session's status and results, the events its handler received and the
 * simulator's record. A test starts the simulator with a JSON script, connects, calls initialize
 * and then start, and ends the connection before it reads the record. One test holds a whole
 * conversation over ws and wss, and a table scripts different endings of the opening. The last two
 * cover a command without a connection and the silence sent when no audio flows. The session uses
 * the fixture's param_ and events_ through pointers, so it must not outlive them.
 */
#include "dialog/mode1_duplex/orv_session_duplex.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/mode1_duplex/duplex_request_param.h"
#include "dialog/session/orv_event.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/session_event_sink.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

using testing::CommandNames;
using testing::CompactJson;
using testing::ParseJson;
using testing::Sha256Hex;
using testing::WaitUntil;

const char kToken[] = "tok-SECRET-duplex-5e1f0c2b9a";

// checks_mode1.check_sequence over the commands the simulator received.
std::string CheckSequence(const Json::Value& connection) {
  // Passes the raw command texts on as one JSON array in the order received, so the checker sees
  // the exact bytes and their sequence. An answer of "[]" means no problem.
  Json::Value texts(Json::arrayValue);
  for (const auto& c : connection["commands"]) texts.append(c["text"]);
  return testing::RunSimChecker(
      "import json, checks_mode1\n"
      "print(json.dumps(checks_mode1.check_sequence(json.loads(sys.argv[1]))))\n",
      {CompactJson(texts)});
}

class DuplexSessionTest : public testing::DialogSimTest {
 protected:
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    param_.setParam("Token", kToken);
    param_.setParam("Platform", "Linux");
    param_.setParam("UserAgent", "redezur-test");
  }

  std::unique_ptr<orvSessionDuplex> Connect() {
    const convtrans::WebSocketTcpOptions options = SimOptions();
    const std::string url = sim_.Url("/dialog/duplex");
    std::unique_ptr<orvSessionDuplex> session;
    // The constructor connects and throws on failure. The exception becomes a test failure and a
    // null pointer here, so each caller has to check the result before using it.
    try {
      session = std::make_unique<orvSessionDuplex>(url, &param_, options);
    } catch (const util::ExceptionWithString& e) {
      ADD_FAILURE() << "connect failed: " << e.what() << " " << e.getErrorCode();
      return nullptr;
    }
    // Set before any command goes out, so the answer to initialize already finds a handler.
    session->setHandler(&events_);
    return session;
  }

  testing::LogCapture capture_;
  // The session writes to this object as well as reading from it: the session id named by the
  // service is stored here, where later commands and the test pick it up.
  DuplexRequestParam param_;
  // Network-status reports come from the connection, not the service.
  testing::SessionEventSink events_{true};
};

// Runs the conversation once for each scheme; true means wss.
class DuplexSessionSchemeTest : public DuplexSessionTest,
                                public ::testing::WithParamInterface<bool> {};

// Follows one conversation from connect to Stop, then checks it again from the simulator's side.
TEST_P(DuplexSessionSchemeTest, DialogOpensTalksAndStops) {
  ASSERT_TRUE(StartSim(std::string(R"({"expect_token":")") + kToken + "\"}", GetParam()));
  auto session = Connect();
  ASSERT_TRUE(session);

  ASSERT_TRUE(session->initialize());
  EXPECT_EQ(session->getStatus(), kOrvStatusInitialized);
  EXPECT_TRUE(session->isPingThreadRunning());
  ASSERT_TRUE(session->start());
  EXPECT_EQ(session->getStatus(), kOrvStatusStarted);
  // Calls the base class by name, because this mode's own getParam returns an empty string for any
  // key the parameter tests try.
  const std::string session_id = param_.IOrvRequestParam::getParam("SessionId");
  EXPECT_EQ(session_id.size(), 32u) << "the service's session id is stored";

  ASSERT_TRUE(session->sendAction(kOrvActionSendHumanSpeech));
  std::vector<uint8_t> audio;
  for (int frame = 0; frame < 40; ++frame) {
    std::vector<uint8_t> bytes(320);
    // Each frame starts 31 higher than the one before, modulo 256: frame 0 begins with 1, frame 1
    // with 32. Lost or swapped frames therefore change the hash checked below. In all, 40 frames
    // of 320 bytes make 12800.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(frame * 31 + i + 1);
    ASSERT_EQ(session->sendAudio(bytes.data(), bytes.size()), 320);
    audio.insert(audio.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(session->sendAction(kOrvActionStopHumanSpeech));

  const std::vector<int> opening = {ToInt(OrvEventType::Initialized), ToInt(OrvEventType::Started)};
  const std::vector<int> turn = testing::SimTurnEvents();
  // Waits until the whole turn has arrived before the next action, so that its RequestAccepted
  // comes after the turn and the exact event list below is predictable.
  ASSERT_TRUE(events_.WaitCount(opening.size() + turn.size()));
  ASSERT_TRUE(session->sendAction(kOrvActionHumanRequestToSpeak));
  ASSERT_TRUE(events_.WaitType(ToInt(OrvEventType::RequestAccepted)));
  // The mode has no RequestToRespond command: nothing goes out.
  EXPECT_FALSE(session->sendAction(kOrvActionRequestToRespond));

  EXPECT_TRUE(session->shutdown());
  EXPECT_FALSE(session->isConnected());
  EXPECT_TRUE(session->shutdown()) << "a second shutdown does nothing";
  EXPECT_FALSE(session->start()) << "no start after shutdown";

  std::vector<int> expected = opening;
  expected.insert(expected.end(), turn.begin(), turn.end());
  expected.push_back(ToInt(OrvEventType::RequestAccepted));
  expected.push_back(ToInt(OrvEventType::Stopped));
  // Compares the full list, so an extra, missing or misplaced event fails.
  EXPECT_EQ(events_.Types(), expected);
  size_t binary = 0;
  for (const auto& e : events_.All()) binary += e.bytes;
  // Counts the binary data delivered to the handler, not the 12800 bytes sent.
  EXPECT_EQ(binary, 6400u);

  const Json::Value record = sim_.Record();
  ASSERT_TRUE(record.isObject());
  EXPECT_EQ(record["token_header"].asString(), kToken);
  EXPECT_EQ(CommandNames(record),
            (std::vector<std::string>{"Initialize", "Start", "SendHumanSpeech", "StopHumanSpeech",
                                      "HumanRequestToSpeak", "Stop"}));
  EXPECT_EQ(CheckSequence(record), "[]");
  // Initialize and Start go out before the service names the session; the
  // later commands carry its id.
  const Json::Value& commands = record["commands"];
  EXPECT_EQ(ParseJson(commands[1]["text"].asString())["header"]["session_id"].asString(), "");
  for (Json::ArrayIndex i = 2; i < commands.size(); ++i) {
    EXPECT_EQ(ParseJson(commands[i]["text"].asString())["header"]["session_id"].asString(),
              session_id);
  }

  // Every audio byte once and in order; the keep-alive silence (640 zero
  // bytes) may sit between frames.
  std::vector<uint8_t> expected_stream;
  size_t offset = 0;
  // The record holds sizes and a hash but no audio, so the stream is rebuilt from the sizes. With
  // 320, 640, 320 it becomes the first frame, 640 zeros and then the second frame.
  for (const auto& size : record["binary_sizes"]) {
    if (size.asUInt() == 640) {
      expected_stream.insert(expected_stream.end(), 640, 0);
    } else {
      // A frame that was split or joined with another has a different size and fails here.
      ASSERT_EQ(size.asUInt(), 320u);
      ASSERT_LE(offset + 320, audio.size());
      expected_stream.insert(expected_stream.end(), audio.begin() + offset,
                             audio.begin() + offset + 320);
      offset += 320;
    }
  }
  // If the last frame were lost, the rebuilt stream would lack it too and the hashes would still
  // agree; this check notices it.
  EXPECT_EQ(offset, audio.size());
  EXPECT_EQ(record["audio_bytes"].asUInt(), expected_stream.size());
  EXPECT_EQ(record["audio_sha256"].asString(), Sha256Hex(expected_stream));
  EXPECT_EQ(record["ended_by"].asString(), "server-close");

  // What was logged shows the commands, never the token.
  EXPECT_TRUE(capture_.Contains("Initialize with header("));
  EXPECT_TRUE(capture_.Contains("Start with header("));
  EXPECT_TRUE(capture_.Contains("Send shutdown "));
  EXPECT_TRUE(capture_.Contains("disconnected, skip shutdown"));
  EXPECT_FALSE(capture_.Contains(kToken));
  EXPECT_FALSE(capture_.Contains("duplex-5e1f0c2b9a"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, DuplexSessionSchemeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Wss" : "Ws");
                         });

// How the opening ends for one scripted service.
struct OpeningCase {
  // Becomes part of the test name, so it must be unique and free of blanks and punctuation.
  const char* label;
  const char* replies;  // the script's "replies" object
  bool initialized;     // initialize answers true
  bool started;         // start answers true (tried only after a good initialize)
  int final_status;
  int event_type;   // the last event the handler got; -1: none expected
  int status_code;  // of that event; -1: not checked
  bool closed;      // the connection is closed once the failing step returned
};

// A command without an entry in the script gets its normal answer. Codes sent by the service reach
// the event unchanged, so a close with 4001 gives status 4001, while a dropped or silent
// connection gives 51. An early Started answers Initialize only; start still has to be called. A
// failure with "terminate" false fails the session but leaves the connection open.
const OpeningCase kOpeningCases[] = {
    {"InitializeTaskFailed",
     R"({"Initialize":[{"fail":{"code":44000001,"message":"no","terminate":true}}]})", false, false,
     kOrvStatusFailed, ToInt(OrvEventType::TaskFailed), 44000001, true},
    {"InitializeStopped", R"({"Initialize":[{"event":"Stopped"}]})", false, false, kOrvStatusFailed,
     ToInt(OrvEventType::Stopped), -1, true},
    {"InitializeDropped", R"({"Initialize":[{"drop":true}]})", false, false, kOrvStatusFailed,
     ToInt(OrvEventType::TaskFailed), 51, true},
    {"InitializeClosedWithCode", R"({"Initialize":[{"close":4001,"reason":"go away"}]})", false,
     false, kOrvStatusFailed, ToInt(OrvEventType::TaskFailed), 4001, true},
    {"OtherFirstAnswerInitializes", R"({"Initialize":[{"event":"InboundAudioStarted"}]})", true,
     true, kOrvStatusStarted, ToInt(OrvEventType::Started), -1, false},
    {"EarlyStartedOnlyInitializes", R"({"Initialize":[{"event":"Started"}]})", true, true,
     kOrvStatusStarted, ToInt(OrvEventType::Started), -1, false},
    {"StartRefused",
     R"({"Start":[{"fail":{"code":44000002,"message":"refused","terminate":true}}]})", true, false,
     kOrvStatusFailed, ToInt(OrvEventType::TaskFailed), 44000002, true},
    {"StartFailedWithoutTerminating",
     R"({"Start":[{"fail":{"code":44000003,"message":"soft","terminate":false}}]})", true, false,
     kOrvStatusFailed, ToInt(OrvEventType::TaskFailed), 44000003, false},
    {"StartClosedWithCode", R"({"Start":[{"close":4002,"reason":"busy"}]})", true, false,
     kOrvStatusFailed, ToInt(OrvEventType::TaskFailed), 4002, true},
    {"StartDropped", R"({"Start":[{"drop":true}]})", true, false, kOrvStatusFailed,
     ToInt(OrvEventType::TaskFailed), 51, true},
    {"InitializeUnanswered", R"({"Initialize":[]})", false, false, kOrvStatusFailed,
     ToInt(OrvEventType::TaskFailed), 51, true},
    {"StartUnanswered", R"({"Start":[]})", true, false, kOrvStatusFailed,
     ToInt(OrvEventType::TaskFailed), 51, true},
};

class DuplexOpeningTest : public DuplexSessionTest,
                          public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(DuplexOpeningTest, ReachesTheFailureHandling) {
  const OpeningCase& c = GetParam();
  // A silent service is a receive failure after the receive time-out.
  param_.setRecvTimeout(700);
  ASSERT_TRUE(StartSim(std::string(R"({"replies":)") + c.replies + "}"));
  auto session = Connect();
  ASSERT_TRUE(session);

  const auto before = std::chrono::steady_clock::now();
  // An assertion, since the steps below depend on this outcome.
  ASSERT_EQ(session->initialize(), c.initialized);
  if (c.initialized) {
    EXPECT_EQ(session->getStatus(), kOrvStatusInitialized);
    EXPECT_EQ(session->start(), c.started);
  }
  // With a receive time-out of 700 ms, even a silent service must let the calls return well within
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(session->getStatus(), c.final_status);
  if (c.closed) {
    // The connection may go down slightly after the failing call returns, so it is polled for up
    // to three seconds.
    EXPECT_TRUE(WaitUntil([&] { return !session->isConnected(); }, 3000));
  } else {
    EXPECT_TRUE(session->isConnected());
  }

  if (c.event_type >= 0) {
    ASSERT_TRUE(events_.WaitType(c.event_type, 3000));
    const auto all = events_.All();
    // Waiting for the type is not enough: the event must also be the last one, with nothing
    // reported after it.
    const auto& last = all.back();
    EXPECT_EQ(last.type, c.event_type) << last.text;
    if (c.status_code >= 0) {
      EXPECT_EQ(last.status, c.status_code) << last.text;
    }
  }
  if (!c.initialized) {
    EXPECT_FALSE(session->start()) << "start is refused after a failed opening";
  }

  // Whatever the opening left, cancel ends it.
  EXPECT_TRUE(session->cancel());
  EXPECT_FALSE(session->isConnected());
  const Json::Value record = sim_.Record();
  const std::vector<std::string> names = CommandNames(record);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "Initialize");
  // Also shows that cancel sends no Stop: after a good initialize the record holds Initialize and
  // Start, otherwise Initialize alone.
  EXPECT_EQ(names.size(), c.initialized ? 2u : 1u) << "Start only after the first answer";
  EXPECT_EQ(CheckSequence(record), "[]");
}

INSTANTIATE_TEST_SUITE_P(Services, DuplexOpeningTest, ::testing::ValuesIn(kOpeningCases),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) {
                           return std::string(info.param.label);
                         });

// Mode 1 opens with Initialize: one that cannot be sent fails the session
// (the same for Start, in the suite over all modes).
TEST_F(DuplexSessionTest, InitializeThatCannotBeSentFailsTheSession) {
  ASSERT_TRUE(StartSim("{}"));
  auto session = Connect();
  ASSERT_TRUE(session);
  // cancel closes the connection and keeps the status, so the next
  // command finds no socket to write to.
  ASSERT_TRUE(session->cancel());
  EXPECT_EQ(session->getStatus(), kOrvStatusBegin);
  // The failed write is reported twice: through the result and status, and as a TaskFailed event
  // with its own text.
  EXPECT_FALSE(session->initialize());
  EXPECT_EQ(session->getStatus(), kOrvStatusFailed);
  const auto all = events_.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().type, ToInt(OrvEventType::TaskFailed));
  EXPECT_EQ(all.back().text, "send initialize request failed");
  EXPECT_EQ(all.back().status, 51);
  sim_.WaitClosed(3000);
}

TEST_F(DuplexSessionTest, KeepAliveSilenceGoesOutSoonAfterInitializeWithoutAudio) {
  ASSERT_TRUE(StartSim("{}"));
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  // No audio is sent during this pause, which spans several 100 ms ticks. Exactly one silent frame
  // may appear in the record, so a frame on each tick would fail as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(session->shutdown());
  EXPECT_FALSE(session->isPingThreadRunning());
  const Json::Value record = sim_.Record();
  ASSERT_EQ(record["zero_frames_640"].asInt(), 1) << CompactJson(record);
  // Both times come from the simulator's record, so the difference does not depend on the test's
  // own clock.
  const int initialize_ms = record["commands"][0]["t_ms"].asInt();
  const int keepalive_ms = record["zero_times_ms"][0].asInt();
  // One 100 ms tick after the keep-alive thread started (generous upper bound
  // for a loaded machine).
  EXPECT_GE(keepalive_ms - initialize_ms, 50);
  EXPECT_LT(keepalive_ms - initialize_ms, 1000);
}

}  // namespace
}  // namespace redezur
