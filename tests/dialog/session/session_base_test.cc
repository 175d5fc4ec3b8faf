/*
 * Runs the session base class against a simulated dialog service and checks how service events,
 * closes and silence turn into handler events, status changes and teardown. SimParam supplies
 * command texts per mode, TestSession opens up protected steps and performs the opening exchange,
 * and EventSink records what the session hands to its handler. A typical test starts the
 * simulator, makes the session, which connects in its constructor, calls Open and then acts;
 * events arrive on a receive thread, so results are waited for. The simulator's connection record
 * is read after it has stopped. The last tests cover parseUrl without a service.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/session/orv_session_base.h"
#include "dialog/session/thread_start_failure.h"
#include "redezur/log.h"
#include "runtime/util/time_utils.h"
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

// Command texts of the three modes, just enough for the simulated service
// to recognise each command (the real builders belong to the modes).
class SimParam : public IOrvRequestParam {
 public:
  explicit SimParam(int mode) : IOrvRequestParam(mode, nullptr) {}

  // Builds the envelope the simulated service expects for the current mode. Mode 3 puts the name
  // into payload.input.directive and folds it into one of three actions: Start gives run-task,
  // Stop gives finish-task and, for example, HeartBeat gives continue-task. Modes 1 and 2 put the
  // name into the header itself.
  std::string Command(const std::string& name) {
    Json::Value root;
    if (protocolMode() == 3) {
      root["header"]["action"] =
          name == "Start" ? "run-task" : (name == "Stop" ? "finish-task" : "continue-task");
      root["header"]["task_id"] = task_id_;
      root["header"]["streaming"] = "duplex";
      root["payload"]["input"]["directive"] = name;
      // An empty id is left out, so a Start sent before the service has assigned one carries no
      // dialog_id.
      if (!dialog_id_.empty()) root["payload"]["input"]["dialog_id"] = dialog_id_;
    } else {
      root["header"]["namespace"] = protocolMode() == 1 ? "Conversation" : "VoiceChat";
      root["header"]["name"] = name;
      root["header"]["task_id"] = task_id_;
      if (protocolMode() == 1) {
        // Mode 1 carries the token in the command text itself, which is why the log has to be
        // searched for it.
        root["header"]["token"] = token_;
        root["header"]["session_id"] = session_id_;
      } else if (!dialog_id_.empty()) {
        root["payload"]["dialog_id"] = dialog_id_;
      }
    }
    return CompactJson(root);
  }
  bool one() const { return protocolMode() == 1; }

  // An empty string stands for a command the mode does not have; sendAction then returns false, as
  // the avatar case in mode 2 shows.
  std::string getInitializeCommand() override { return one() ? Command("Initialize") : ""; }
  std::string getInitializeCommandKeepRequestId() override { return getInitializeCommand(); }
  std::string getStartCommand() override { return Command("Start"); }
  std::string getStartCommandKeepRequestId() override { return Command("Start"); }
  std::string getStopCommand() override { return Command("Stop"); }
  std::string getStopCommandKeepRequestId() override { return Command("Stop"); }
  std::string getSendHumanSpeechCommand() override {
    return Command(one() ? "SendHumanSpeech" : "SendSpeech");
  }
  std::string getSendHumanSpeechCommandKeepRequestId() override {
    return getSendHumanSpeechCommand();
  }
  std::string getStopHumanSpeechCommand() override {
    return Command(one() ? "StopHumanSpeech" : "StopSpeech");
  }
  std::string getStopHumanSpeechCommandKeepRequestId() override {
    return getStopHumanSpeechCommand();
  }
  std::string getCancelHumanSpeechCommand() override {
    return Command(one() ? "CancelHumanSpeech" : "CancelSpeech");
  }
  std::string getCancelHumanSpeechCommandKeepRequestId() override {
    return getCancelHumanSpeechCommand();
  }
  std::string getHumanRequestToSpeakCommand() override {
    return Command(one() ? "HumanRequestToSpeak" : "RequestToSpeak");
  }
  std::string getHumanRequestToSpeakCommandKeepRequestId() override {
    return getHumanRequestToSpeakCommand();
  }
  std::string getHumanListeningStartedCommand() override {
    return Command(one() ? "HumanListeningStarted" : "LocalRespondingStarted");
  }
  std::string getHumanListeningStartedCommandKeepRequestId() override {
    return getHumanListeningStartedCommand();
  }
  std::string getHumanListeningEndedCommand() override {
    return Command(one() ? "HumanListeningEnded" : "LocalRespondingEnded");
  }
  std::string getHumanListeningEndedCommandKeepRequestId() override {
    return getHumanListeningEndedCommand();
  }
  std::string getUpdateInfoCommand(Json::Value attributes, const std::string&) override {
    if (one()) return "";
    Json::Value root = ParseJson(Command("UpdateInfo"));
    root["header"]["attributes"] = attributes;
    return CompactJson(root);
  }
  std::string getAvatarStateChangedCommand() override {
    return one() ? Command("AvatarStateChanged") : "";
  }
  std::string getAvatarStateChangedCommandKeepRequestId() override {
    return getAvatarStateChangedCommand();
  }
  std::string getRequestToRespondCommand() override {
    if (one()) return "";
    Json::Value root = ParseJson(Command("RequestToRespond"));
    root["payload"]["text"] = respond_text_;
    return CompactJson(root);
  }
  std::string getRequestToRespondCommandKeepRequestId() override {
    return getRequestToRespondCommand();
  }
  std::string getCustomMessageCommand() override { return one() ? "" : custom_message_; }
  std::string getHeartBeatCommand() override {
    return protocolMode() == 3 ? Command("HeartBeat") : "";
  }

  // The session writes ids into these fields and clears the texts after use, and the tests observe
  // both through these getters.
  const std::string& sessionId() const { return session_id_; }
  const std::string& dialogId() const { return dialog_id_; }
  const std::string& respondText() const { return respond_text_; }
  const std::string& customMessage() const { return custom_message_; }
};

// What the dialog client would receive; can hold the receive thread inside
// Handle for a while, as a busy handler does.
class EventSink : public testing::SessionEventSink {
 public:
  void Handle(OrvEvent* event) override {
    // Recording comes first, so while this call sleeps the last recorded event is the one being
    // handled and its copy can be compared with the live event.
    SessionEventSink::Handle(event);
    if (block_type_ == event->getMsgType()) {
      in_block_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(block_ms_));
      // Reads what a freed session would have taken away.
      block_done_ = event->getAllResponse() == All().back().text;
      in_block_ = false;
    }
  }

  void BlockOn(int type, int ms) {
    // The duration is written before the atomic type, because storing the type is what arms the
    // block for the receive thread; the other way round it could sleep for the old duration.
    block_ms_ = ms;
    block_type_ = type;
  }
  std::atomic<bool> in_block_{false};
  std::atomic<bool> block_done_{false};

 private:
  // Starts at a value that is no type used in these tests, so nothing blocks until BlockOn is
  // called.
  std::atomic<int> block_type_{-100};
  int block_ms_ = 0;
};

// The base driven the way a protocol mode drives it; test-only.
class TestSession : public orvSessionBase {
 public:
  using orvSessionBase::orvSessionBase;
  using orvSessionBase::setPingIntervals;
  using orvSessionBase::setSilenceKeepAliveMs;
  using orvSessionBase::setStatus;
  using orvSessionBase::waitWhileStatus;

  // Pings can be made to fail while the connection stays up.
  int ping() override {
    // Counted before the result is decided, so failed pings are counted too. The keep-alive thread
    // calls this while the test thread reads and sets the fields, hence the atomics.
    ++ping_calls;
    return fail_pings ? -1 : orvSessionBase::ping();
  }
  std::atomic<bool> fail_pings{false};
  std::atomic<int> ping_calls{0};

  // Goes straight to the socket and so passes by the status check that sendAction makes, which the
  // opening commands need.
  int SendCommand(const std::string& text) { return wsa_->SendText(text); }
  // Huge until the first binary frame (audio or keep-alive) went out.
  uint64_t MsSinceLastBinary() { return wsa_->GetConnection()->latency_stats().MsSinceLastSend(); }
  void StartReceiving() { wsa_->Start(); }
  void SetDisconnectFlag(bool value) { disconnect_flag = value; }

  // The mode's opening exchange with bounded waits: mode 1 Initialize then
  // Start, the other modes Start only.
  int Open(int timeout_ms) {
    // Returns the status reached. Mode 1 has two waits, each with the full timeout, and gives up
    // after the first if anything but Initialized comes of it.
    if (param_->protocolMode() == 1) {
      SendCommand(param_->getInitializeCommand());
      StartReceiving();
      int status = waitWhileStatus(kOrvStatusBegin, timeout_ms);
      if (status != kOrvStatusInitialized) return status;
      SendCommand(param_->getStartCommand());
    } else {
      // These modes have no Initialize, so the step is taken by hand. It must come before the wait
      // below, which returns at once if the status is still Begin, and before receiving starts,
      // since a Started that arrives in Begin merely initialises.
      setStatus(kOrvStatusInitialized);
      SendCommand(param_->getStartCommand());
      StartReceiving();
    }
    return waitWhileStatus(kOrvStatusInitialized, timeout_ms);
  }
};

constexpr const char* kToken = "token-abcdefghijklmnopqrstuvwxyz-0123456789";

class SessionTest : public testing::DialogSimTest {
 protected:
  // The session's target: wss:// by name, so the certificate's DNS entry is checked.
  std::string Url() const { return sim_.Url("/dialog/v1", "localhost"); }

  // The parameters and the sink are passed as raw pointers. A test that makes a second session
  // tears the first one down beforehand, because param_ is replaced here before session_ is.
  void MakeSession(int mode) {
    param_ = std::make_unique<SimParam>(mode);
    param_->setParam("Token", kToken);
    param_->setParam("ApiKey", "apikey-0123456789abcdef");
    session_.reset(new TestSession(Url(), param_.get(), param_.get(), SimOptions()));
    // The constructor has connected by now, but frames are dispatched only after StartReceiving,
    // so the handler is in place before the first event.
    session_->setHandler(&sink_);
  }

  // Destroys the session and returns how long that took.
  int64_t Teardown() {
    const int64_t begin = GetSteadyMs();
    session_.reset();
    return GetSteadyMs() - begin;
  }

  // Declared before the session, so that on destruction the session goes first while sink and
  // parameters still exist.
  EventSink sink_;
  std::unique_ptr<SimParam> param_;
  // Quiesced before it is destroyed, as its owners do: the receive thread may
  // be dispatching on it until then.
  std::unique_ptr<TestSession, orvSessionBase::QuiescingDeleter> session_;
};

struct ModeCase {
  int mode;
  bool tls;
};

class SessionModeTest : public SessionTest, public ::testing::WithParamInterface<ModeCase> {};

// A whole dialog per mode and scheme: opening, refused and admitted actions,
// a turn with synthesised audio, uplink audio intact, Stop closing it all.
TEST_P(SessionModeTest, DialogThroughStartedToStopped) {
  const ModeCase c = GetParam();
  redezur::testing::LogCapture log;
  logsdk::Log::SetLevel(logsdk::Log::kVerbose);
  ASSERT_TRUE(StartSim("{}", c.tls));
  MakeSession(c.mode);
  EXPECT_EQ(session_->getStatus(), kOrvStatusBegin);
  EXPECT_FALSE(session_->sendAction(kOrvActionStopHumanSpeech));  // refused before Started
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  if (c.mode == 1) {
    // The id comes from the service's reply and is stored in the parameters: the session id in
    // mode 1, the dialog id in the others.
    EXPECT_EQ(param_->sessionId().size(), 32u);
  } else {
    EXPECT_EQ(param_->dialogId().size(), 32u);
  }

  std::vector<uint8_t> sent;
  for (int i = 0; i < 20; ++i) {
    // The chunks grow from 320 to 339 bytes, 6590 in total, and each starts with a different fill
    // value, so a lost, repeated or swapped chunk changes the hash compared at the end.
    std::vector<uint8_t> chunk(320 + i);
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 31 + j);
    EXPECT_EQ(session_->sendAudio(chunk.data(), chunk.size()), static_cast<int>(chunk.size()));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  ASSERT_TRUE(session_->sendAction(kOrvActionStopHumanSpeech));
  ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::RespondingEnded), 5000));
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::Binary)), 2);
  EXPECT_EQ(sink_.BinaryBytes(), 6400u);
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::SpeechEnded)), 1);
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::SpeechContent)), 1);
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::RespondingContent)), 1);
  EXPECT_TRUE(session_->sendAction(kOrvActionHumanRequestToSpeak));
  EXPECT_TRUE(sink_.WaitType(ToInt(OrvEventType::RequestAccepted), 5000));

  ASSERT_GT(session_->SendCommand(param_->getStopCommand()), 0);
  EventSink::Event stopped{};
  ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::Stopped), 5000, &stopped));
  // The session closes itself after the final event.
  EXPECT_TRUE(WaitUntil([&] { return !session_->isConnected(); }, 3000));
  // Stopped and the closing leave the status at Started, so the status alone does not tell whether
  // the session is still usable; isConnected does.
  EXPECT_EQ(session_->getStatus(), kOrvStatusStarted);
  EXPECT_FALSE(session_->sendAction(kOrvActionSendHumanSpeech));  // the socket is gone
  EXPECT_LT(Teardown(), 3000);
  // The record should include the end of the connection, so this wait comes before Stop and before
  // the record is read.
  ASSERT_TRUE(sim_.WaitClosed(5000));
  sim_.Stop();

  Json::Value rec = sim_.Connection();
  ASSERT_TRUE(rec.isObject());
  EXPECT_EQ(rec["path"].asString(), "/dialog/v1");
  // Mode 3 authenticates with the API key in a bearer header, the other modes with the token in a
  // header of their own.
  if (c.mode == 3) {
    EXPECT_EQ(rec["authorization"].asString(), "bearer apikey-0123456789abcdef");
  } else {
    EXPECT_EQ(rec["token_header"].asString(), kToken);
  }
  std::vector<std::string> expected;
  if (c.mode == 1) expected.push_back("Initialize");
  expected.push_back("Start");
  expected.push_back(c.mode == 1 ? "StopHumanSpeech" : "StopSpeech");
  expected.push_back(c.mode == 1 ? "HumanRequestToSpeak" : "RequestToSpeak");
  expected.push_back("Stop");
  EXPECT_EQ(CommandNames(rec), expected);
  // Nothing lost or reordered on the uplink (no keep-alive ran here).
  EXPECT_EQ(rec["audio_bytes"].asUInt64(), sent.size());
  EXPECT_EQ(rec["audio_frames"].asInt(), 20);
  EXPECT_EQ(rec["audio_sha256"].asString(), Sha256Hex(sent));
  // The token went to the service but never whole to the log.
  EXPECT_EQ(log.Text().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ModesAndSchemes, SessionModeTest,
                         ::testing::Values(ModeCase{1, false}, ModeCase{2, false},
                                           ModeCase{3, false}, ModeCase{1, true}, ModeCase{2, true},
                                           ModeCase{3, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return "Mode" + std::to_string(info.param.mode) +
                                  (info.param.tls ? "Wss" : "Ws");
                         });

// Service failures and closes, per mode: which event arrives, what status
// the session reaches and whether it closes the connection itself.
struct EndCase {
  const char* name;
  int mode;
  const char* start_reply;  // the script's answer to Start
  int event_type;
  // The code of the event: that of the scripted failure or close, or 51 where the connection drops
  // without one.
  int status_code;
  // 1 where a failure ends the connection, 0 for the failure the session survives and for an
  // orderly end.
  int flag;
  // An end before Started leads to Failed, even an orderly one; after Started the status stays
  // where it is.
  int final_status;
  bool closes;
};

// In the event column 0 stands for a failure and 3 for Stopped. SoftFailure2 is the one row in
// which the connection has to stay open.
const EndCase kEndCases[] = {
    {"TerminatingFailure1", 1, R"([{"fail":{"code":44,"terminate":true}}])", 0, 44, 1,
     kOrvStatusFailed, true},
    {"TerminatingFailure3", 3, R"([{"fail":{"code":45,"terminate":true}}])", 0, 45, 1,
     kOrvStatusFailed, true},
    {"SoftFailure2", 2, R"([{"fail":{"code":46,"terminate":false}}])", 0, 46, 0, kOrvStatusFailed,
     false},
    // A close with an error code fails the dialog with that code; 1000 and
    // 1001, with or without a reason, end it.
    {"CloseCode1", 1, R"([{"close":4001,"reason":"bye"}])", 0, 4001, 1, kOrvStatusFailed, true},
    {"CloseCode3", 3, R"([{"close":4002,"reason":"over"}])", 0, 4002, 1, kOrvStatusFailed, true},
    {"CloseCodeWithoutReason2", 2, R"([{"close":1011}])", 0, 1011, 1, kOrvStatusFailed, true},
    {"Drop2", 2, R"([{"drop":true}])", 0, 51, 1, kOrvStatusFailed, true},
    {"CloseWithoutReason1", 1, R"([{"close":1000}])", 3, 1000, 0, kOrvStatusFailed, true},
    {"CloseGoingAway3", 3, R"([{"close":1001,"reason":"restart"}])", 3, 1001, 0, kOrvStatusFailed,
     true},
    {"FailureAfterStarted2", 2, R"([{"event":"Started"},{"fail":{"code":47}}])", 0, 47, 1,
     kOrvStatusStarted, true},
    {"DropAfterStarted3", 3, R"([{"event":"Started"},{"delay_ms":100},{"drop":true}])", 0, 51, 1,
     kOrvStatusStarted, true},
};

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, EventStatusAndClose) {
  const EndCase c = GetParam();
  // Puts the case into a full script. SoftFailure2, for example, becomes
  // {"mode":2,"replies":{"Start":[{"fail":{"code":46,"terminate":false}}]}}.
  ASSERT_TRUE(StartSim(std::string(R"({"mode":)") + std::to_string(c.mode) +
                       R"(,"replies":{"Start":)" + c.start_reply + "}}"));
  MakeSession(c.mode);
  // The result is ignored, because rows that reach Started and rows that fail before it can return
  // different values; the status is checked further down.
  session_->Open(5000);
  EventSink::Event event{};
  ASSERT_TRUE(sink_.WaitType(c.event_type, 5000, &event));
  EXPECT_EQ(event.status, c.status_code);
  EXPECT_EQ(event.flag, c.flag);
  if (c.event_type == ToInt(OrvEventType::Stopped)) {
    // The synthesised Stopped has the shape of the mode's messages.
    Json::Value doc = ParseJson(event.text);
    if (c.mode == 3) {
      EXPECT_EQ(doc["payload"]["output"]["event"].asString(), "Stopped");
    } else {
      EXPECT_EQ(doc["header"]["name"].asString(), "Stopped");
    }
    EXPECT_EQ(doc["payload"]["closecode"].asInt(), c.status_code);
  }
  EXPECT_TRUE(WaitUntil([&] { return session_->getStatus() == c.final_status; }, 3000))
      << session_->getStatus();
  if (c.closes) {
    EXPECT_TRUE(WaitUntil([&] { return !session_->isConnected(); }, 4000));
  } else {
    // Leaves time for a late close, which a check made at once would miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(session_->isConnected());
  }
  EXPECT_LT(Teardown(), 3000);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           return std::string(info.param.name);
                         });

// A service close with an error code at a moment the process cannot start
// a thread: the close path would start "async_wsa_close", yet the session
// still fails with the service's code and its socket is closed.
TEST_F(SessionTest, ErrorCloseWhileNoThreadCanStartStillFailsAndCloses) {
  if (!testing::ThreadStartFailure::Available()) {
    GTEST_SKIP() << "under a sanitizer, which starts threads itself";
  }
  // The 300 ms between Started and the close give the test time to leave Open and set up the
  // thread failure before the close arrives.
  ASSERT_TRUE(StartSim(R"({"mode":3,"replies":{"Start":[{"event":"Started"},{"delay_ms":300},)"
                       R"({"close":1011,"reason":"internal error"}]}})"));
  MakeSession(3);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  EventSink::Event event{};
  {
    testing::ThreadStartFailure no_threads;
    ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::TaskFailed), 5000, &event))
        << "the host would hear nothing";
    EXPECT_TRUE(WaitUntil([&] { return !session_->isConnected(); }, 4000));
    // Without this check the test could pass on a path that starts no thread and so proves
    // nothing.
    EXPECT_GT(testing::ThreadStartFailure::Refused(), 0) << "no thread start was tried";
  }
  EXPECT_EQ(event.status, 1011);
  EXPECT_EQ(event.flag, 1);
}

// A service that never answers: each wait ends in the failure path within
// its bound, and the teardown is bounded too.
TEST_F(SessionTest, SilentServiceFailsWithinTheWaitBound) {
  // The two scripts stall different waits: mode 1 gets no answer to Initialize and stays in Begin,
  // mode 2 freezes on Start and stays in Initialized.
  const struct {
    int mode;
    const char* script;
  } cases[] = {{1, R"({"mode":1,"replies":{"Initialize":[]}})"},
               {2, R"({"mode":2,"replies":{"Start":[{"freeze":true}]}})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(StartSim(c.script));
    MakeSession(c.mode);
    const int64_t begin = GetSteadyMs();
    EXPECT_EQ(session_->Open(600), kOrvStatusFailed);
    const int64_t waited = GetSteadyMs() - begin;
    // The lower bound is a little under the 600 ms asked for, to allow for timer rounding; it
    // shows that the failure came from the wait and not from an earlier error.
    EXPECT_GE(waited, 550);
    EXPECT_LT(waited, 3000);
    EventSink::Event failed{};
    ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::TaskFailed), 1000, &failed));
    EXPECT_EQ(failed.status, 51);
    EXPECT_EQ(failed.flag, 1);
    EXPECT_FALSE(session_->isConnected());
    EXPECT_EQ(sink_.Count(ToInt(OrvEventType::TaskFailed)), 1);
    EXPECT_LT(Teardown(), 3000);
    sim_.Stop();
    // The next round counts failures from zero again, so the events of this one have to be
    // forgotten.
    sink_.Reset();
  }
}

TEST_F(SessionTest, ReceiveTimeoutOfTheParametersBoundsTheWait) {
  ASSERT_TRUE(StartSim(R"({"mode":3,"replies":{"Start":[]}})"));
  param_ = std::make_unique<SimParam>(3);
  // Open is called with -1 below, so the wait takes its bound from this 700 ms value instead of an
  // argument; the checks accept 650 ms and more.
  param_->setParam("TimeOut", "700");
  session_.reset(new TestSession(Url(), param_.get(), nullptr));
  session_->setHandler(&sink_);
  const int64_t begin = GetSteadyMs();
  EXPECT_EQ(session_->Open(-1), kOrvStatusFailed);
  const int64_t waited = GetSteadyMs() - begin;
  EXPECT_GE(waited, 650);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(sink_.WaitType(ToInt(OrvEventType::TaskFailed), 1000));
  EXPECT_LT(Teardown(), 3000);
}

// The keep-alive thread as the service sees it: pings at the configured
// cadence, 640 zero bytes after the uplink went silent and never while audio
// flows.
TEST_F(SessionTest, KeepAlivePingsAndSilenceAudioSeenByTheService) {
  ASSERT_TRUE(StartSim(R"({"mode":2})"));
  MakeSession(2);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  session_->setPingIntervals(1000, 0);
  session_->setSilenceKeepAliveMs(700);
  const int64_t started = GetSteadyMs();
  session_->startPingThread();
  EXPECT_TRUE(session_->isPingThreadRunning());
  // Let the first keep-alive go (nothing sent yet), then stream for ~1.2 s.
  EXPECT_TRUE(WaitUntil([&] { return session_->MsSinceLastBinary() < 60000; }, 10000));
  std::vector<uint8_t> audio(320, 0x11);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(session_->sendAudio(audio.data(), audio.size()), 320);
    // A gap of 100 ms is far below the silence limit of 700 ms, so no keep-alive should be due
    // while this loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Silent for 1.5 s, and on until the service has seen two pings: on a
  // loaded machine each 100 ms step of the keep-alive thread runs late.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(WaitUntil([&] { return session_->ping_calls >= 2; }, 10000));
  session_->waitExitPing();
  // Measured after the keep-alive thread has ended, so each ping lies inside the window; a window
  // of 3700 ms then allows at most 3700 / 1000 = 3 pings.
  const int64_t window = GetSteadyMs() - started;
  EXPECT_FALSE(session_->isPingThreadRunning());
  EXPECT_LT(Teardown(), 3000);
  ASSERT_TRUE(sim_.WaitClosed(5000));
  sim_.Stop();

  Json::Value rec = sim_.Connection();
  ASSERT_TRUE(rec.isObject());
  const Json::Value& pings = rec["ping_times_ms"];
  ASSERT_GE(pings.size(), 2u) << CompactJson(rec);
  // Never more often than the interval.
  EXPECT_LE(pings.size(), static_cast<Json::ArrayIndex>(window / 1000)) << CompactJson(rec);
  for (Json::ArrayIndex i = 1; i < pings.size(); ++i) {
    const int64_t gap = pings[i].asInt64() - pings[i - 1].asInt64();
    // The bounds are loose around 1000 ms because times are taken at the service and the thread
    // moves in 100 ms steps.
    EXPECT_GE(gap, 900) << CompactJson(pings);
    EXPECT_LE(gap, 2500) << CompactJson(pings);
  }
  // Zero frames: one right after the thread started, then only after the
  // silence, never between audio frames.
  const Json::Value& sizes = rec["binary_sizes"];
  const Json::Value& times = rec["binary_times_ms"];
  // One keep-alive at the start, twelve audio frames and at least one keep-alive after the silence
  // make 14.
  ASSERT_GE(sizes.size(), 14u);
  EXPECT_EQ(sizes[0].asInt(), 640);
  int64_t last_audio = -1;
  int zero_after_silence = 0;
  for (Json::ArrayIndex i = 1; i < sizes.size(); ++i) {
    if (sizes[i].asInt() == 320) {
      // Once a zero frame has followed the audio no further audio may come, because the stream had
      // no long pause before it ended.
      EXPECT_EQ(zero_after_silence, 0) << "a keep-alive went out while audio flowed";
      last_audio = times[i].asInt64();
    } else {
      ASSERT_EQ(sizes[i].asInt(), 640);
      ASSERT_GE(last_audio, 0) << "a second keep-alive before any audio";
      EXPECT_GE(times[i].asInt64() - last_audio, 650) << CompactJson(times);
      ++zero_after_silence;
    }
  }
  EXPECT_GE(zero_after_silence, 1) << CompactJson(sizes);
  EXPECT_EQ(rec["zero_frames_640"].asInt(), 1 + zero_after_silence);
}

// Three failed pings in a row keep the keep-alive thread going, the fourth
// ends it; the connection itself stays open.
TEST_F(SessionTest, FourthFailedPingEndsTheKeepAlive) {
  ASSERT_TRUE(StartSim(R"({"mode":2})"));
  MakeSession(2);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  session_->fail_pings = true;
  session_->setPingIntervals(1000, 0);
  session_->startPingThread();
  ASSERT_TRUE(WaitUntil([&] { return session_->ping_calls.load() >= 3; }, 5000));
  // The next ping is due only about 1000 ms after the third, so 300 ms later the count must still
  // be 3 and the thread alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(session_->isPingThreadRunning());
  EXPECT_EQ(session_->ping_calls.load(), 3);
  ASSERT_TRUE(WaitUntil([&] { return !session_->isPingThreadRunning(); }, 3000));
  EXPECT_EQ(session_->ping_calls.load(), 4);
  EXPECT_TRUE(session_->isConnected());
  // The capture begins here, so that it leaves out what was logged while the pings failed. For a
  // thread that has ended by itself the exit line is expected and the line with the thread id is
  // not.
  redezur::testing::LogCapture log;
  session_->waitExitPing();  // reclaims the ended thread
  EXPECT_TRUE(log.Contains("ping thread has exit"));
  EXPECT_FALSE(log.Contains("waitExitPing ping thread id"));
  EXPECT_LT(Teardown(), 3000);
}

// Mode 3 heart-beats: HeartBeat commands at the interval once Started, and
// the service's HeartBeat replies gain the measured latency.
TEST_F(SessionTest, HeartBeatsInModeThree) {
  ASSERT_TRUE(StartSim(R"({"mode":3})"));
  MakeSession(3);
  session_->setPingIntervals(0, 300);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  session_->startPingThread();
  // With an interval of 300 ms about three beats fit into 1150 ms; the count below accepts 2 to 4
  // to allow for late steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(1150));
  session_->waitExitPing();
  EventSink::Event reply{};
  ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::OtherMessage), 2000, &reply));
  Json::Value doc = ParseJson(reply.text);
  EXPECT_EQ(doc["payload"]["output"]["event"].asString(), "HeartBeat");
  // The latency is added by the session under payload, next to output and not inside it.
  EXPECT_TRUE(doc["payload"]["heart_beat_latency"].isUInt64()) << reply.text;
  EXPECT_FALSE(doc["payload"]["output"].isMember("heart_beat_latency"));
  EXPECT_LT(Teardown(), 3000);
  sim_.Stop();
  int heart_beats = 0;
  for (const auto& name : CommandNames(sim_.Connection())) heart_beats += name == "HeartBeat";
  EXPECT_GE(heart_beats, 2);
  EXPECT_LE(heart_beats, 4);
}

TEST_F(SessionTest, ActionsAndAttributesOnlyWhileStarted) {
  ASSERT_TRUE(StartSim(R"({"mode":2})"));
  MakeSession(2);
  Json::Value attributes;
  attributes["a"] = 1;
  EXPECT_FALSE(session_->updateAttributes(attributes));
  EXPECT_FALSE(session_->sendAction(kOrvActionRequestToRespond));
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  param_->setParam("RespondText", "say this");
  param_->setParam("RespondType", "transcript");
  param_->setParam("CustomMessage", R"({"header":{"name":"X"}})");
  EXPECT_TRUE(session_->sendAction(kOrvActionRequestToRespond));
  // Text and type are used once: sending the command clears them, so a later response request
  // needs them set again. The custom message behaves the same way.
  EXPECT_EQ(param_->respondText(), "");
  EXPECT_EQ(param_->getParam("RespondType"), "");
  EXPECT_TRUE(session_->sendAction(kOrvActionCustomMessage));
  EXPECT_EQ(param_->customMessage(), "");
  EXPECT_TRUE(session_->updateAttributes(attributes));
  // Mode 2 has no avatar command: nothing goes out for it.
  EXPECT_FALSE(session_->sendAction(kOrvActionAvatarStateChanged));
  EXPECT_FALSE(session_->sendAction(42));
  ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::RespondingEnded), 5000));
  EXPECT_LT(Teardown(), 3000);
  sim_.Stop();
  Json::Value rec = sim_.Connection();
  EXPECT_EQ(CommandNames(rec),
            (std::vector<std::string>{"Start", "RequestToRespond", "X", "UpdateInfo"}));
  // The cleared text still has to be in the command that was sent, so the clearing must not come
  // before the command is built.
  EXPECT_EQ(ParseJson(rec["commands"][1]["text"].asString())["payload"]["text"].asString(),
            "say this");
  EXPECT_EQ(ParseJson(rec["commands"][3]["text"].asString())["header"]["attributes"]["a"].asInt(),
            1);
}

// Status moves: a first non-final event initialises, Started from Begin only
// initialises, NetworkStatus never moves it; with disconnect_flag set only
// the final kinds get through and a soft failure closes.
TEST_F(SessionTest, StatusMachineAndDisconnectFlag) {
  ASSERT_TRUE(StartSim(R"({"mode":1,"replies":{
      "Initialize":[{"event":"InboundAudioStarted"}],
      "Start":[{"event":"NetworkStatus"},{"event":"Started"}],
      "Start#2":[{"event":"Started"}],
      "HumanListeningStarted":[{"event":"RespondingStarted"},{"event":"NetworkStatus"},
                               {"fail":{"code":9,"terminate":false}}]}})"));
  MakeSession(1);
  session_->SendCommand(param_->getInitializeCommand());
  session_->StartReceiving();
  EXPECT_EQ(session_->waitWhileStatus(kOrvStatusBegin, 3000), kOrvStatusInitialized);
  session_->SendCommand(param_->getStartCommand());
  // NetworkStatus comes before Started. If it moved the status, this wait would end with another
  // value.
  EXPECT_EQ(session_->waitWhileStatus(kOrvStatusInitialized, 3000), kOrvStatusStarted);
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::NetworkStatus)), 1);
  // From here on ordinary events are held back. RespondingStarted and the second NetworkStatus
  // come before the failure, so once that has arrived their counts are final.
  session_->SetDisconnectFlag(true);
  ASSERT_TRUE(session_->sendAction(kOrvActionHumanListeningStarted));
  ASSERT_TRUE(sink_.WaitType(ToInt(OrvEventType::TaskFailed), 3000));
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::RespondingStarted)), 0);
  EXPECT_EQ(sink_.Count(ToInt(OrvEventType::NetworkStatus)), 1);
  // The failure is not terminating, and SoftFailure2 above keeps its connection after such a
  // failure; the flag makes the difference.
  EXPECT_TRUE(WaitUntil([&] { return !session_->isConnected(); }, 3000));
  EXPECT_EQ(session_->getStatus(), kOrvStatusStarted);
  EXPECT_LT(Teardown(), 3000);

  // Started as the very first answer only initialises.
  sim_.Stop();
  sink_.Reset();
  ASSERT_TRUE(StartSim(R"({"mode":1,"replies":{"Initialize":[{"event":"Started"}]}})"));
  MakeSession(1);
  session_->SendCommand(param_->getInitializeCommand());
  session_->StartReceiving();
  EXPECT_EQ(session_->waitWhileStatus(kOrvStatusBegin, 3000), kOrvStatusInitialized);
  EXPECT_TRUE(sink_.WaitType(ToInt(OrvEventType::Started), 3000));
  // The handler got Started, but the status is only Initialized, so actions are still refused.
  EXPECT_FALSE(session_->sendAction(kOrvActionSendHumanSpeech));
  EXPECT_TRUE(session_->cancel());
  EXPECT_EQ(session_->getStatus(), kOrvStatusCancelled);
  EXPECT_FALSE(session_->isConnected());
  EXPECT_LT(Teardown(), 3000);
}

// The destructor while the receive thread is inside Handle (the handler is
// still busy with an event): it waits for that call and frees nothing under
// it (ASan would report a use after free).
TEST_F(SessionTest, DestructorWaitsForAFrameBeingHandled) {
  ASSERT_TRUE(StartSim(R"({"mode":2,"replies":{"StopSpeech":[{"event":"SpeechEnded"}]}})"));
  MakeSession(2);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  sink_.BlockOn(ToInt(OrvEventType::SpeechEnded), 400);
  ASSERT_TRUE(session_->sendAction(kOrvActionStopHumanSpeech));
  // Waits until the handler is inside its sleep; otherwise the teardown might come before the call
  // and test nothing.
  ASSERT_TRUE(WaitUntil([&] { return sink_.in_block_.load(); }, 3000));
  const int64_t took = Teardown();
  EXPECT_TRUE(sink_.block_done_.load());
  EXPECT_FALSE(sink_.in_block_.load());
  // The handler sleeps 400 ms and part of that has passed before teardown starts, so at least 200
  // ms of waiting is expected.
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 3000);
}

TEST_F(SessionTest, TeardownOfAFrozenServiceIsBounded) {
  ASSERT_TRUE(StartSim(R"({"mode":3,"replies":{"SendSpeech":[{"freeze":true}]}})"));
  MakeSession(3);
  ASSERT_EQ(session_->Open(5000), kOrvStatusStarted);
  session_->setPingIntervals(1000, 0);
  session_->startPingThread();
  // SendSpeech makes the service freeze, so it no longer answers; teardown has to end both the
  // receive and the keep-alive thread without help from the other side.
  ASSERT_TRUE(session_->sendAction(kOrvActionSendHumanSpeech));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(Teardown(), 3000);
}

TEST_F(SessionTest, ConstructorFailures) {
  struct Case {
    const char* url;
    int mode;
    int code;
  };
  // A port nobody listens on: bind one and close it.
  ASSERT_TRUE(StartSim("{}"));
  const int port = sim_.port();
  sim_.Stop();
  const std::string refused = "ws://127.0.0.1:" + std::to_string(port) + "/x";
  // The third URL is refused for its port, as 99999 is above 65535. Mode 7 reports the mode error
  // although its URL would be refused too, so the mode error takes precedence over the connection
  // error.
  const Case cases[] = {
      {refused.c_str(), 1, 51},
      {"no scheme here", 1, kOrvUrlParseError},
      {"ws://127.0.0.1:99999/x", 2, kOrvUrlParseError},
      {refused.c_str(), 7, kOrvModeNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SimParam param(c.mode);
    try {
      // The constructor connects, so its failures come as exceptions and no session object is left
      // to tear down.
      TestSession session(c.url, &param, nullptr);
      ADD_FAILURE() << "connected";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.getErrorCode(), c.code) << e.what();
    }
  }
}

struct UrlCase {
  const char* url;
  const char* host;
  const char* scheme;
  const char* host_out;
  int port;
  const char* path;
};

TEST(SessionUrlTest, PartsOfValidTargets) {
  const UrlCase cases[] = {
      {"wss://dialog.example.test/ws/v1", "", "wss", "dialog.example.test", 443, "ws/v1"},
      {"ws://dialog.example.test/ws", "", "ws", "dialog.example.test", 80, "ws"},
      {"https://h.test:8443/a/b", "", "https", "h.test", 8443, "a/b"},
      {"wss://h.test", "", "wss", "h.test", 443, ""},
      {"wss://h.test/", "", "wss", "h.test", 443, ""},
      {"ws://h.test:9000", "", "ws", "h.test", 9000, ""},
      {"ws://h.test:9000/", "", "ws", "h.test", 9000, ""},
      {"wss://h.test/p?x=1&y=2", "", "wss", "h.test", 443, "p?x=1&y=2"},
      {"wss://h.test/path\n", "", "wss", "h.test", 443, "path"},
      {"", "10.1.2.3", "", "10.1.2.3", 80, ""},
      {"", "10.1.2.3:9000", "", "10.1.2.3", 9000, ""},
      {"wss://h.test/x", "10.1.2.3:9000", "wss", "h.test", 443, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.host);
    convtrans::WebSocketUrl url = orvSessionBase::parseUrl(c.url, c.host);
    EXPECT_STREQ(url.scheme, c.scheme);
    EXPECT_STREQ(url.host, c.host_out);
    EXPECT_EQ(url.port, c.port);
    EXPECT_STREQ(url.path, c.path);
  }
}

TEST(SessionUrlTest, MalformedOrOverlongTargetsAreRejected) {
  // Host and path are tested on both sides of their limits: a host of 255 and a path of 2047
  // characters pass, one more is rejected. A scheme of ten characters is too long.
  const std::string long_scheme = std::string(10, 's') + "://h.test/p";
  const std::string long_host = "wss://" + std::string(256, 'h') + "/p";
  const std::string max_host = "wss://" + std::string(255, 'h') + "/p";
  const std::string long_path = "wss://h.test/" + std::string(2048, 'p');
  const std::string max_path = "wss://h.test/" + std::string(2047, 'p');
  // The rows cover missing parts, ports that are empty, not numeric, outside 1 to 65535 or
  // followed by other characters, and blanks or control characters within host or path. The last
  // group has an empty URL, so the host argument is parsed and the error speaks of an ip.
  const struct {
    std::string url;
    std::string host;
    const char* prefix;
  } bad[] = {
      {"", "", "ERROR: Could not parse WebSocket url: "},
      {"no scheme", "", "ERROR: Could not parse WebSocket url: "},
      {"wss:/h.test/p", "", "ERROR: Could not parse WebSocket url: "},
      {"://h.test/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss:///p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test:/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test:abc/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test:0/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test:65536/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test:443x/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test/a b", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.te st/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test\r\nX-Evil: 1/p", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://h.test/p\x01q", "", "ERROR: Could not parse WebSocket url: "},
      {long_scheme, "", "ERROR: Could not parse WebSocket url: "},
      {long_host, "", "ERROR: Could not parse WebSocket url: "},
      {long_path, "", "ERROR: Could not parse WebSocket url: "},
      {"", ":9000", "ERROR: Could not parse WebSocket ip: "},
      {"", "10.1.2.3:x", "ERROR: Could not parse WebSocket ip: "},
      {"", "10.1.2.3:9000junk", "ERROR: Could not parse WebSocket ip: "},
      {"", "10.1.2.3 evil", "ERROR: Could not parse WebSocket ip: "},
      {"", std::string(256, '1'), "ERROR: Could not parse WebSocket ip: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url.substr(0, 60) + " | " + c.host.substr(0, 60));
    try {
      orvSessionBase::parseUrl(c.url, c.host);
      ADD_FAILURE() << "accepted";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.getErrorCode(), kOrvUrlParseError);
      // The message repeats the rejected input in full, after a prefix that tells which of the two
      // arguments was parsed. With both empty it is the URL prefix followed by nothing.
      EXPECT_EQ(std::string(e.what()),
                c.prefix + (c.url.empty() && !c.host.empty() ? c.host : c.url));
    }
  }
  // The largest fields that fit are taken whole.
  EXPECT_EQ(std::string(orvSessionBase::parseUrl(max_host, "").host).size(), 255u);
  EXPECT_EQ(std::string(orvSessionBase::parseUrl(max_path, "").path).size(), 2047u);
}

}  // namespace
}  // namespace redezur
