/*
 * Runs a session against a simulated dialog service and checks both ends of the connection. A test
 * gives the simulator a JSON script, connects through the fixture, then calls initialize, start,
 * some actions and, where the task is to end normally, shutdown. The session's side is judged by
 * its status, its events and the log, the service's side by what the simulator recorded. Tests
 * that read this record destroy the session first, so nothing more can be sent. The recorded
 * command texts also go through a Python checker, which has its own test at the end.
 */
#include "dialog/mode3_kestrum/kestrum_session_duplex.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/mode3_kestrum/kestrum_request_param.h"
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

// The three values are distinctive and longer than four characters, so a search of the log can
// tell a full value from a cut one.
const char kApiKey[] = "sk-SECRET-kestrum-7d41e9a0c3";
const char kAppId[] = "APPID-0123456789";
const char kWorkspaceId[] = "WS-9876543210";

// The session's events without the connection's network-status reports,
// each also known by its name: payload.output.event, "<binary>" for audio,
// the kind's number for others.
class Events : public testing::SessionEventSink {
 public:
  Events() : SessionEventSink(true) {}

  // Waits by name instead of by type, because many different events of the service share one type
  // and differ only in their JSON.
  bool WaitName(const std::string& name, int timeout_ms = 5000) {
    return WaitMatch([&](const Event& e) { return NameOf(e) == name; }, timeout_ms);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : All()) names.push_back(NameOf(e));
    return names;
  }

  // Audio has to be sorted out first, as it carries no JSON to take a name from. The document is
  // const, so if payload, output or event is missing, the lookup ends in a null value and the
  // fallback name is used.
  static std::string NameOf(const Event& e) {
    if (e.type == ToInt(OrvEventType::Binary)) return "<binary>";
    const Json::Value doc = ParseJson(e.text);
    const Json::Value& name = doc["payload"]["output"]["event"];
    return name.isString() ? name.asString() : "kind " + std::to_string(e.type);
  }
};

// The checker's verdict on command texts: check_sequence over a list, or
// check over each when `each` is set. "[]" when all is well.
std::string RunChecker(const Json::Value& texts, bool each) {
  // The script reads the texts as one JSON array from its first argument. It uses sys without
  // importing it, so RunSimChecker has to supply that. Checking each text gives one list of
  // problems per text, such as "[[], []]" for two good ones, while a sequence gives a single list.
  return testing::RunSimChecker(
      std::string("import json, checks_mode3\ndocs = json.loads(sys.argv[1])\n") +
          (each ? "print(json.dumps([checks_mode3.check(d) for d in docs]))\n"
                : "print(json.dumps(checks_mode3.check_sequence(docs)))\n"),
      {CompactJson(texts)});
}
// Takes the texts in the order in which they were recorded, since the order is part of what the
// checker judges.
std::string CheckSequence(const Json::Value& connection) {
  Json::Value texts(Json::arrayValue);
  for (const auto& c : connection["commands"]) texts.append(c["text"]);
  return RunChecker(texts, false);
}

// Reaches the agent to break the connection under the session.
class TestSession : public kestrumSessionDuplex {
 public:
  using kestrumSessionDuplex::kestrumSessionDuplex;
  void CloseConnection() { wsa_->Close(); }
};

// Sessions are local variables of the test bodies. They are therefore gone before param_ and
// events_, to which they hold pointers, are destroyed with the fixture.
class KestrumSessionTest : public testing::DialogSimTest {
 protected:
  // The capture is a member and exists by now, so the lines written while the secrets are stored
  // are searched too.
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    param_.setParam("ApiKey", kApiKey);
    param_.setParam("AppId", kAppId);
    param_.setParam("WorkspaceId", kWorkspaceId);
    param_.setParam("Format", "pcm");
  }

  // Needs a running simulator, because the address comes from it. The constructor makes the
  // connection and reports failure by exception, which is turned into a test failure and a null
  // pointer; callers have to check the result before using it.
  std::unique_ptr<TestSession> Connect() {
    const convtrans::WebSocketTcpOptions options = SimOptions();
    const std::string url = sim_.Url("/api/ws/dialog");
    std::unique_ptr<TestSession> session;
    try {
      session = std::make_unique<TestSession>(url, &param_, this, options);
    } catch (const util::ExceptionWithString& e) {
      ADD_FAILURE() << "connect failed: " << e.what() << " " << e.getErrorCode();
      return nullptr;
    }
    // Installed before the caller can initialize or start, so the events of the task itself find a
    // handler.
    session->setHandler(&events_);
    return session;
  }

  // Declared first among the members, hence built before the parameters and destroyed after them.
  testing::LogCapture capture_;
  KestrumRequestParam param_{this};
  Events events_;
};

// The flag goes to StartSim and selects plain or encrypted transport; all else in the test is the
// same.
class KestrumSessionSchemeTest : public KestrumSessionTest,
                                 public ::testing::WithParamInterface<bool> {};

// Follows one complete task from connecting to a repeated shutdown, then compares the simulator's
// record with what was sent.
TEST_P(KestrumSessionSchemeTest, TaskRunsTalksAndFinishes) {
  // Tells the simulator which key to expect; the authorization header it received is compared
  // further down.
  ASSERT_TRUE(StartSim(std::string(R"({"expect_token":")") + kApiKey + "\"}", GetParam()));
  param_.setParam("PingIntervalMs", "1000");
  auto session = Connect();
  ASSERT_TRUE(session);

  ASSERT_TRUE(session->initialize());
  EXPECT_EQ(session->getStatus(), kOrvStatusInitialized);
  // Initializing alone must not start the keep-alive thread; it begins with the task, as the check
  // after start shows.
  EXPECT_FALSE(session->isPingThreadRunning());
  ASSERT_TRUE(session->start());
  EXPECT_EQ(session->getStatus(), kOrvStatusStarted);
  EXPECT_TRUE(session->isPingThreadRunning());
  // No test code has set a dialog id, so a value here was stored by the session during start. It
  // is kept to compare with the one in the stop command.
  const std::string dialog_id = param_.getParam("DialogId");
  EXPECT_FALSE(dialog_id.empty());

  ASSERT_TRUE(session->sendAction(kOrvActionSendHumanSpeech));
  ASSERT_TRUE(events_.WaitName("SpeechStarted"));
  // Frames of 641 bytes and more: the keep-alive's 640 zero bytes stay apart.
  std::vector<std::vector<uint8_t>> sent;
  // Each frame is one byte longer than the one before, from 641 to 665 bytes, 16325 in all. The
  // size thus identifies the frame in the record, and the shifted fill pattern makes swapped
  // frames change the hash.
  for (int frame = 0; frame < 25; ++frame) {
    std::vector<uint8_t> bytes(641 + frame);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(frame * 7 + i);
    ASSERT_EQ(session->sendAudio(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
    sent.push_back(bytes);
  }
  ASSERT_TRUE(session->sendAction(kOrvActionStopHumanSpeech));
  // Shutting down earlier would cut off the reply, and the full event list below could not be met.
  ASSERT_TRUE(events_.WaitName("RespondingEnded"));
  ASSERT_TRUE(events_.WaitName("DialogStateChanged"));

  ASSERT_TRUE(session->shutdown());
  EXPECT_FALSE(session->isConnected());
  EXPECT_FALSE(session->isPingThreadRunning());
  // A second shutdown sends nothing.
  EXPECT_TRUE(session->shutdown());
  EXPECT_TRUE(capture_.Contains("disconnect, skip shutdown"));
  // Ends the connection for good before the record is read.
  session.reset();

  const std::vector<std::string> expected_events = {"Started",
                                                    "SpeechStarted",
                                                    "SpeechEnded",
                                                    "SpeechContent",
                                                    "DialogStateChanged",
                                                    "DialogStateChanged",
                                                    "RespondingStarted",
                                                    "RespondingContent",
                                                    "<binary>",
                                                    "<binary>",
                                                    "RespondingEnded",
                                                    "DialogStateChanged",
                                                    "Stopped"};
  // The whole list is compared, so a missing, repeated or reordered event fails the test as well.
  EXPECT_EQ(events_.Names(), expected_events);
  size_t audio_in = 0;
  for (const auto& e : events_.All()) audio_in += e.bytes;
  // The list above shows two pieces of audio but not how long they are; the sum settles that.
  EXPECT_EQ(audio_in, 6400u);

  const Json::Value record = sim_.Record();
  ASSERT_TRUE(record.isObject());
  EXPECT_EQ(record["authorization"].asString(), std::string("bearer ") + kApiKey);
  EXPECT_EQ(record["path"].asString(), "/api/ws/dialog");
  EXPECT_EQ(CommandNames(record),
            (std::vector<std::string>{"Start", "SendSpeech", "StopSpeech", "Stop"}));
  EXPECT_EQ(CheckSequence(record), "[]");
  // Every audio byte once and in order, keep-alive frames aside.
  std::vector<uint8_t> expected_stream;
  // Walks through the sent frames while the loop goes through the recorded ones. A block of 640
  // bytes comes from the keep-alive and does not advance it, but its zeros still go into the
  // expected stream at that place, because the simulator counts and hashes everything it receives.
  size_t next = 0;
  for (const auto& size : record["binary_sizes"]) {
    if (size.asUInt() == 640) {
      expected_stream.insert(expected_stream.end(), 640, 0);
      continue;
    }
    // Stops before an unexpected extra frame could lead to reading beyond the end of sent.
    ASSERT_LT(next, sent.size());
    ASSERT_EQ(size.asUInt(), sent[next].size()) << "frame " << next;
    expected_stream.insert(expected_stream.end(), sent[next].begin(), sent[next].end());
    ++next;
  }
  // The loop only proves that what arrived was right; this proves that no frame is missing at the
  // end.
  EXPECT_EQ(next, sent.size());
  EXPECT_EQ(record["audio_bytes"].asUInt64(), expected_stream.size());
  EXPECT_EQ(record["audio_sha256"].asString(), Sha256Hex(expected_stream));

  // The task's commands: Start has the ids in full, later ones the dialog id.
  const Json::Value start = ParseJson(record["commands"][0]["text"].asString());
  EXPECT_EQ(start["header"]["action"].asString(), "run-task");
  EXPECT_EQ(start["payload"]["input"]["app_id"].asString(), kAppId);
  EXPECT_EQ(start["payload"]["input"]["workspace_id"].asString(), kWorkspaceId);
  const Json::Value stop = ParseJson(record["commands"][3]["text"].asString());
  EXPECT_EQ(stop["header"]["action"].asString(), "finish-task");
  EXPECT_EQ(stop["payload"]["input"]["dialog_id"].asString(), dialog_id);
  EXPECT_EQ(stop["header"]["task_id"].asString(), start["header"]["task_id"].asString());

  // The log shows the identifiers cut to four characters, never the key.
  EXPECT_TRUE(capture_.Contains(R"("app_id":"APPI")"));
  EXPECT_TRUE(capture_.Contains(R"("workspace_id":"WS-9")"));
  EXPECT_FALSE(capture_.Contains(kAppId));
  EXPECT_FALSE(capture_.Contains(kWorkspaceId));
  EXPECT_FALSE(capture_.Contains(kApiKey));
  EXPECT_TRUE(capture_.Contains("wsa started with result success"));
  // The ping interval is the one set at the top of the test. No heart beat interval was set, so it
  // is 0, and no HeartBeat appears among the recorded commands.
  EXPECT_TRUE(capture_.Contains("with interval 1000ms, and heart beat interval 0ms."));
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, KestrumSessionSchemeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "wss" : "ws";
                         });

// Sends the action codes one by one and compares the names the simulator gave them, in order.
TEST_F(KestrumSessionTest, EveryActionReachesTheService) {
  ASSERT_TRUE(StartSim("{}"));
  // Stored ahead of the action, since the command is built from the parameters at the time it is
  // sent.
  param_.setParam("RespondType", "transcript");
  param_.setParam("RespondText", "say hello");
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());

  struct ActionCase {
    int code;
    bool sent;
    const char* name;  // the simulator's name for the command
  };
  // The order matters for the record. Start takes position 0 and the avatar action sends nothing,
  // so RequestToRespond is found at position 5 and Custom at position 7.
  const ActionCase kCases[] = {
      {kOrvActionCancelHumanSpeech, true, "CancelSpeech"},
      {kOrvActionHumanRequestToSpeak, true, "RequestToSpeak"},
      {kOrvActionHumanListeningStarted, true, "LocalRespondingStarted"},
      {kOrvActionHumanListeningEnded, true, "LocalRespondingEnded"},
      {kOrvActionAvatarStateChanged, false, nullptr},  // no such command in this mode
      {kOrvActionRequestToRespond, true, "RequestToRespond"},
      {kOrvActionHeartBeat, true, "HeartBeat"},
      {kOrvActionCustomMessage, true, "Custom"},
  };
  // A host may pass a credential in its own message: it goes out, but the
  // log copy never shows it whole.
  const std::string message =
      std::string(R"({"payload":{"input":{"q":1,"apikey":")") + kApiKey + R"("},"p":2}})";
  param_.setParam("CustomMessage", message.c_str());
  std::vector<std::string> expected = {"Start"};
  for (const ActionCase& c : kCases) {
    // The result has to agree with the table also for the action that is not sent, which must
    // return false without ending the session.
    EXPECT_EQ(session->sendAction(c.code), c.sent) << c.code;
    if (c.name != nullptr) expected.push_back(c.name);
  }
  // An empty attribute value is enough: the command still goes out and is recorded as UpdateInfo.
  EXPECT_TRUE(session->updateAttributes(Json::Value()));
  expected.push_back("UpdateInfo");
  // The request-to-respond and custom-message values are used once.
  EXPECT_EQ(param_.getParam("RespondText"), "");
  EXPECT_EQ(param_.getParam("CustomMessage"), "");
  // The reply has to be in before the shutdown, or there would be no event in which to look for
  // the latency.
  ASSERT_TRUE(events_.WaitName("HeartBeat"));
  ASSERT_TRUE(session->shutdown());
  expected.push_back("Stop");
  session.reset();

  // The service's HeartBeat reply gains the measured latency.
  bool latency = false;
  for (const auto& e : events_.All()) {
    const Json::Value doc = ParseJson(e.text);
    if (doc["payload"]["output"]["event"].asString() == "HeartBeat") {
      // No heart beat interval is set here, so the only HeartBeat reply belongs to the action sent
      // above.
      latency = doc["payload"]["heart_beat_latency"].isUInt64();
    }
  }
  EXPECT_TRUE(latency);

  const Json::Value record = sim_.Record();
  EXPECT_EQ(CommandNames(record), expected);
  EXPECT_EQ(CheckSequence(record), "[]");
  const Json::Value respond = ParseJson(record["commands"][5]["text"].asString());
  EXPECT_EQ(respond["payload"]["input"]["text"].asString(), "say hello");
  EXPECT_EQ(respond["payload"]["input"]["type"].asString(), "transcript");
  const Json::Value custom = ParseJson(record["commands"][7]["text"].asString());
  EXPECT_EQ(custom["payload"]["p"].asInt(), 2);
  EXPECT_EQ(custom["payload"]["input"]["q"].asInt(), 1);
  // The service must get the key unchanged; masking is for the log copy alone.
  EXPECT_EQ(custom["payload"]["input"]["apikey"].asString(), kApiKey);
  EXPECT_TRUE(capture_.Contains("Send action command with header("));
  for (const auto& piece : capture_.Pieces()) {
    // The parameter store's own "set param" line echoes the host's message
    // as given; what is checked here is every copy of a command.
    if (piece.text.find("IOrvRequestParam set param CustomMessage") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(piece.text.find(kApiKey), std::string::npos) << piece.tag << ": " << piece.text;
  }
}

// Relies on the interval alone, without sending a heart beat action.
TEST_F(KestrumSessionTest, HeartBeatsFollowTheInterval) {
  ASSERT_TRUE(StartSim("{}"));
  param_.setParam("HeartBeatIntervalMs", "300");
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  // Allows ten times the interval, so a slow machine does not fail the test.
  ASSERT_TRUE(events_.WaitName("HeartBeat", 3000));
  ASSERT_TRUE(session->shutdown());
  session.reset();
  const Json::Value record = sim_.Record();
  std::vector<std::string> names = CommandNames(record);
  // Start, at least one HeartBeat and Stop. The check also protects the access to names[1]; how
  // many beats follow depends on timing, so only the ends of the list are fixed.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "Start");
  EXPECT_EQ(names[1], "HeartBeat");
  EXPECT_EQ(names.back(), "Stop");
  EXPECT_EQ(CheckSequence(record), "[]");
}

// The keep-alive thread builds heart beats from the parameters while the
// driving thread rewrites them: every heart beat carries one whole value.
TEST_F(KestrumSessionTest, HeartBeatsReadParametersWhileTheyAreWritten) {
  ASSERT_TRUE(StartSim("{}"));
  // The shortest interval in these tests, to have many heart beats built while the loop below is
  // writing.
  param_.setParam("HeartBeatIntervalMs", "1");
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  // Values of very different lengths, so a torn write would show.
  const std::string values[] = {std::string(7, 'a'), std::string(5000, 'b')};
  // Until the service answered a few heart beats made meanwhile; the bound
  // only ends a keep-alive that never beats.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // The last bit of i switches between the short and the long value on every pass, so the stored
    // text keeps changing its length.
    param_.setParam("DialogId", values[i & 1].c_str());
    Json::Value extend(Json::objectValue);
    extend["n"] = i;
    // No rule names this parameter, so it does not show in the commands. It is there to change the
    // extend parameters while heart beats are being built.
    param_.setExtendParam("HeartBeat_n", extend);
    // Names parses every event received so far, so it is called only on every 64th pass and the
    // writing stays dense.
    if (i % 64 == 63) {
      const std::vector<std::string> names = events_.Names();
      if (std::count(names.begin(), names.end(), "HeartBeat") > 3) break;
    }
  }
  ASSERT_TRUE(session->shutdown());
  session.reset();
  const Json::Value record = sim_.Record();
  int beats = 0;
  for (const auto& c : record["commands"]) {
    if (c["name"].asString() != "HeartBeat") continue;
    ++beats;
    const Json::Value doc = ParseJson(c["text"].asString());
    // A text damaged during building would most likely no longer parse, so this comes before the
    // look at the id.
    ASSERT_TRUE(doc.isObject()) << c["text"].asString().substr(0, 200);
    const std::string id = doc["payload"]["input"]["dialog_id"].asString();
    // The message shows 40 characters and the length, which is enough to tell a mixed value
    // without printing 5000 characters.
    EXPECT_TRUE(id == values[0] || id == values[1]) << id.substr(0, 40) << " of " << id.size();
  }
  // The loop ends early only after more than three replies, and each of these answers a command of
  // its own.
  EXPECT_GT(beats, 3);
}

TEST_F(KestrumSessionTest, CancelWakesAStartThatWaitsForStarted) {
  // With an empty list of replies to Start, the simulator never confirms the task, and start is
  // left waiting.
  ASSERT_TRUE(StartSim(R"({"replies":{"Start":[]}})"));
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  // Runs on a second thread because start blocks. The future is declared after the session, so its
  // destructor joins that thread before the session is destroyed.
  auto started = std::async(std::launch::async, [&] { return session->start(); });
  // Give start the time to send and wait; then cancel from this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(session->cancel());
  // Checked with a time limit, so that get below is only reached once start has returned.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(started.get());
  // A cancelled start must be told apart from a refused one, which ends in kOrvStatusFailed.
  EXPECT_EQ(session->getStatus(), kOrvStatusCancelled);
  EXPECT_FALSE(session->isPingThreadRunning());
}

// The service refuses or breaks the task in answer to run-task.
struct FailureCase {
  const char* label;
  // A JSON list that is pasted into the script as the value of "Start".
  const char* start_reply;  // the simulator's actions for Start
  int event_type;           // what the handler receives
  int status_code;          // -1: any
};

class KestrumSessionFailureTest : public KestrumSessionTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// The same outcome is required however the task breaks: failed status, closed connection, no
// keep-alive thread. This also holds for the row in which the service does not ask to terminate.
TEST_P(KestrumSessionFailureTest, StartFailsAndTheConnectionIsGone) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(StartSim(std::string(R"({"replies":{"Start":)") + c.start_reply + "}}"));
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  EXPECT_FALSE(session->start());
  EXPECT_EQ(session->getStatus(), kOrvStatusFailed);
  EXPECT_FALSE(session->isConnected());
  EXPECT_FALSE(session->isPingThreadRunning());
  ASSERT_TRUE(events_.WaitType(c.event_type, 1000)) << ::testing::PrintToString(events_.Names());
  for (const auto& e : events_.All()) {
    // Other events may come first; the first one of the expected type is examined and the loop
    // then ends.
    if (e.type != c.event_type) continue;
    if (c.status_code >= 0) {
      EXPECT_EQ(e.status, c.status_code) << e.text;
    }
    break;
  }
  // Nothing may be sent on a failed task.
  EXPECT_FALSE(session->sendAction(kOrvActionSendHumanSpeech));
  session.reset();
  // Proves that the refused action was not merely reported as false but never reached the service.
  EXPECT_EQ(CommandNames(sim_.Record()), (std::vector<std::string>{"Start"}));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, KestrumSessionFailureTest,
    ::testing::Values(
        FailureCase{"task_failed_terminate",
                    R"([{"fail":{"code":44001,"message":"bad app","terminate":true}}])",
                    ToInt(OrvEventType::TaskFailed), 44001},
        FailureCase{"task_failed_no_terminate",
                    R"([{"fail":{"code":44002,"message":"later","terminate":false}}])",
                    ToInt(OrvEventType::TaskFailed), 44002},
        // A close with an error code fails the task, with the code.
        FailureCase{"close_code", R"([{"close":4001,"reason":"refused"}])",
                    ToInt(OrvEventType::TaskFailed), 4001},
        FailureCase{"drop", R"([{"drop":true}])", ToInt(OrvEventType::TaskFailed), 51}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

// The checker itself: well-formed commands pass, broken ones are named.
TEST(KestrumCommandChecker, FlagsBrokenCommands) {
  // The drawn task id is kept here, since the checker demands 32 hex digits and a readable name
  // like "T-1" would be reported. No service is involved, so the dialog id is set by hand.
  KestrumRequestParam p(nullptr);
  p.setParam("AppId", kAppId);
  p.setParam("DialogId", "d-1");
  Json::Value good(Json::arrayValue);
  for (const std::string& text :
       {p.getStartCommand(), p.getSendHumanSpeechCommand(), p.getStopCommand()}) {
    good.append(text);
  }
  // The first form has one empty list for each of the three texts, the second a single empty list
  // for the sequence as a whole.
  EXPECT_EQ(RunChecker(good, true), "[[], [], []]");
  EXPECT_EQ(RunChecker(good, false), "[]");

  // Put into most of the broken texts, so that the id is not the reason why they are reported.
  const std::string task = p.getParam("TaskId");
  struct BadCase {
    std::string text;
    const char* problem;  // a piece of the expected problem text
  };
  // The first row is a correct command with a line feed behind it, which shows that the checker
  // judges the raw text and not only the parsed document.
  const std::vector<BadCase> kBad = {
      {p.getStartCommand() + "\n", "line feed"},
      {R"({"payload":{"input":{}},"header":{"action":"run-task"}})", "ascending"},
      {R"({"header":{"action":"start","streaming":"duplex","task_id":")" + task +
           R"("},"payload":{"input":{}}})",
       "header.action"},
      {R"({"header":{"action":"continue-task","streaming":"duplex","task_id":"T-1"},)"
       R"("payload":{"input":{"directive":"SendSpeech"}}})",
       "32 lower-case hex"},
      {R"({"header":{"action":"continue-task","streaming":"duplex","task_id":")" + task +
           R"("},"payload":{"input":{"app_id":"A","directive":"SendSpeech"}}})",
       "outside Start"},
      {R"({"header":{"action":"finish-task","streaming":"duplex","task_id":")" + task +
           R"("},"payload":{"input":{"directive":"Stop"}}})",
       "payload.model"},
      {R"({"header":{"action":"run-task","streaming":"duplex","task_id":")" + task +
           R"("},"payload":{"input":{"directive":"Start"}}})",
       "task_group missing"},
  };
  Json::Value bad(Json::arrayValue);
  for (const auto& c : kBad) bad.append(c.text);
  const Json::Value verdicts = ParseJson(RunChecker(bad, true));
  // The loop uses the same index for the verdicts and the cases, so their numbers have to agree
  // first.
  ASSERT_EQ(verdicts.size(), kBad.size());
  for (Json::ArrayIndex i = 0; i < verdicts.size(); ++i) {
    // Searches for a piece of the verdict, because one broken text may cause more than one problem
    // to be reported.
    EXPECT_NE(CompactJson(verdicts[i]).find(kBad[i].problem), std::string::npos)
        << kBad[i].text << " -> " << CompactJson(verdicts[i]);
  }

  // The sequence: one task id, run-task first, nothing after finish-task.
  Json::Value sequence(Json::arrayValue);
  // Each of the three commands is correct, only their order is wrong. The list starts with
  // continue-task and has run-task after finish-task, so a single run has to report both mistakes.
  sequence.append(p.getSendHumanSpeechCommand());
  sequence.append(p.getStopCommand());
  sequence.append(p.getStartCommand());
  const std::string verdict = RunChecker(sequence, false);
  EXPECT_NE(verdict.find("not run-task"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("after finish-task"), std::string::npos) << verdict;
}

}  // namespace
}  // namespace redezur
