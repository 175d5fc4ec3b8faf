// The WebSocket interaction protocol against the simulated dialog service:
// the whole dialog of each protocol mode over ws:// and wss://, the
// service's misbehaviour, the connect parameters, and the locks around the
// event sink.

#include "engine/protocol/ws_interaction_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/protocol/protocol_codes.h"
#include "testing/base/log_capture.h"
#include "testing/base/log_lines.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/engine/protocol_host.h"

namespace redezur {
namespace {

using testing::CommandNames;
using testing::ProtocolHost;
using testing::Sha256Hex;
using Clock = std::chrono::steady_clock;

const char kToken[] = "tok-WsIntPro-0123456789";
const char kApiKey[] = "sk-WsIntPro-kestrum-0123456789";

struct ModeCase {
  int ws_version;
  const char* name;
  std::vector<std::string> commands;  // what the service receives, in order
};

const ModeCase kModes[] = {
    {1, "Duplex", {"Initialize", "Start", "SendHumanSpeech", "StopHumanSpeech", "Stop"}},
    {2, "VoiceChat", {"Start", "SendSpeech", "StopSpeech", "Stop"}},
    {3, "Kestrum", {"Start", "SendSpeech", "StopSpeech", "Stop"}},
};

std::string Config(int ws_version, const std::string& url, const std::string& extra = "") {
  std::string json =
      std::string(R"({"url":")") + url + R"(","ws_version":)" + std::to_string(ws_version) +
      R"(,"apikey":")" + kApiKey + R"(","app_id":"app-1","workspace_id":"ws-1",)" + R"("token":")" +
      kToken + R"(","appkey":"appkey-1","device_id":"dev-1",)" +
      R"("user_agent":"ua-1","mode":"push_to_talk","recv_timeout":1500,)" +
      R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false)";
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

class WsProtocolTest : public testing::DialogSimTest {
 protected:
  void Make(int ws_version, const std::string& extra = "") {
    host_ = std::make_unique<ProtocolHost>(Config(ws_version, sim_.Url("/ws/v1/dialog"), extra));
    protocol_ = std::make_unique<WsInteractionProtocol>(host_.get(), SimOptions());
    protocol_->Init(host_->Sink(), host_->engine()->config.orv_config, host_->engine());
  }
  int Connect(int conv_mode = 2) {
    return protocol_->Connect(host_->engine()->config.orv_config, conv_mode);
  }
  int Start(int conv_mode = 2) {
    return protocol_->Start(host_->engine()->config.orv_config, conv_mode);
  }
  // Release and destruction, timed.
  std::chrono::milliseconds Teardown() {
    const auto begin = Clock::now();
    protocol_->Release(false);
    protocol_.reset();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    host_->DrainProbes();
    return spent;
  }
  void TearDown() override {
    if (protocol_ != nullptr) Teardown();
  }

  std::unique_ptr<ProtocolHost> host_;
  std::unique_ptr<WsInteractionProtocol> protocol_;
};

class WsProtocolModeTest : public WsProtocolTest,
                           public ::testing::WithParamInterface<std::tuple<ModeCase, bool>> {};

TEST_P(WsProtocolModeTest, WholeDialogReachesTheSinkInOrder) {
  const ModeCase& mode = std::get<0>(GetParam());
  const bool tls = std::get<1>(GetParam());
  ASSERT_TRUE(StartSim(
      std::string(R"({"expect_token":")") + (mode.ws_version == 3 ? kApiKey : kToken) + "\"}",
      tls));
  Make(mode.ws_version);
  // The policy's event handling calls back into the protocol.
  WsInteractionProtocol* protocol = protocol_.get();
  host_->SetProbe([protocol] { protocol->SetCustomParams("{}"); });

  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateConnect);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationConnected, "trigger"));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateStart);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationStarted, "sink"));
  ASSERT_EQ(host_->policy()->connection_state.load(), 1);

  ASSERT_EQ(protocol_->SendHumanSpeech(), 0);
  std::vector<uint8_t> sent;
  for (int frame = 0; frame < 40; ++frame) {
    std::vector<uint8_t> bytes(640);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(frame * 7 + i + 1);
    ASSERT_EQ(protocol_->SendAudioData(bytes.data(), static_cast<int>(bytes.size())), 0);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(protocol_->StopHumanSpeech(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kDataOutputCompleted, "sink"));
  ASSERT_EQ(protocol_->Stop(), 0);
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateStop);
  Teardown();
  EXPECT_EQ(host_->blocked_probes(), 0) << "the sink was called under the protocol mutex";

  // The turn as the simulator sends it, and the audio it synthesised.
  const std::vector<int> types = host_->record().Types("sink");
  std::vector<uint8_t> received;
  for (const auto& e : host_->record().All()) {
    if (e.via == "sink" && e.type == ConvEvent::kBinary) {
      received.insert(received.end(), e.bytes.begin(), e.bytes.end());
    }
  }
  // Started, thinking, then responding content and audio, then the end of output.
  auto at = [&types](int type) {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at(ConvEvent::kConversationStarted), 0);
  EXPECT_LT(at(ConvEvent::kConversationStarted), at(ConvEvent::kDialogStateChanged));
  EXPECT_LT(at(ConvEvent::kDialogStateChanged), at(ConvEvent::kDataOutputStarted));
  EXPECT_LT(at(ConvEvent::kDataOutputStarted), at(ConvEvent::kBinary));
  EXPECT_LT(at(ConvEvent::kBinary), at(ConvEvent::kDataOutputCompleted));
  EXPECT_EQ(received.size(), 6400u);
  // The service's Stopped answers Stop and ends the dialog for the policy.
  EXPECT_EQ(at(ConvEvent::kConversationCompleted), static_cast<int>(types.size()) - 1);
  EXPECT_EQ(host_->policy()->connection_state.load(), 0);

  const Json::Value record = sim_.Record(3000);
  // Mode 3's keep-alive thread sends its first HeartBeat 100 ms after the
  // start, so a slow run has one in the middle: the turn's commands are the
  // others, and any HeartBeat comes after Start.
  std::vector<std::string> commands = CommandNames(record);
  const auto heart_beat = std::find(commands.begin(), commands.end(), "HeartBeat");
  if (mode.ws_version == 3 && heart_beat != commands.end()) {
    EXPECT_GT(heart_beat - commands.begin(), 0);
  }
  commands.erase(std::remove(commands.begin(), commands.end(), "HeartBeat"), commands.end());
  EXPECT_EQ(commands, mode.commands);
  EXPECT_EQ(record["command_problems"].size(), 0u) << record["command_problems"].toStyledString();
  EXPECT_EQ(record["speech_bytes"].asUInt64(), sent.size());
  EXPECT_EQ(record["speech_sha256"].asString(), Sha256Hex(sent)) << "every byte once, in order";
  EXPECT_EQ(record["audio_out_sha256"].asString(), Sha256Hex(received));
}

INSTANTIATE_TEST_SUITE_P(Modes, WsProtocolModeTest,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ModeCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Wss" : "Ws");
                         });

// Cancelling the human speech is each mode's own command. Mode 2's service
// has no cancel: the speech is stopped, and the service answers with the
// whole turn; the others return to Listening without one.
struct CancelCase {
  int ws_version;
  const char* name;
  std::vector<std::string> commands;
  bool whole_turn;
};

class WsProtocolCancelTest : public WsProtocolTest,
                             public ::testing::WithParamInterface<CancelCase> {};

TEST_P(WsProtocolCancelTest, CancelIsTheModesCommandAndGetsItsAnswer) {
  const CancelCase& c = GetParam();
  ASSERT_TRUE(StartSim(std::string(R"({"expect_token":")") +
                       (c.ws_version == 3 ? kApiKey : kToken) + "\"}"));
  Make(c.ws_version);
  ASSERT_EQ(Connect(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationConnected, "trigger"));
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationStarted, "sink"));
  ASSERT_EQ(protocol_->SendHumanSpeech(), 0);
  const std::vector<uint8_t> bytes(640, 0x11);
  for (int frame = 0; frame < 10; ++frame) {
    ASSERT_EQ(protocol_->SendAudioData(bytes.data(), static_cast<int>(bytes.size())), 0);
  }
  ASSERT_EQ(protocol_->CancelHumanSpeech(), 0);
  if (c.whole_turn) {
    ASSERT_TRUE(host_->record().Wait(ConvEvent::kDataOutputCompleted, "sink"));
  } else {
    ASSERT_TRUE(host_->record().Wait(ConvEvent::kDialogStateChanged, "sink"));
  }
  // Stopped comes behind whatever answered the cancel.
  ASSERT_EQ(protocol_->Stop(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationCompleted, "sink"));
  Teardown();

  std::vector<std::string> states;
  bool output = false;
  for (const auto& e : host_->record().All()) {
    if (e.via != "sink") continue;
    if (e.type == ConvEvent::kDataOutputCompleted) output = true;
    if (e.type != ConvEvent::kDialogStateChanged) continue;
    for (const char* state : {"Thinking", "Responding", "Listening"}) {
      if (e.text.find(std::string(R"(")") + state + R"(")") != std::string::npos) {
        states.push_back(state);
      }
    }
  }
  EXPECT_EQ(output, c.whole_turn);
  const std::vector<std::string> want =
      c.whole_turn ? std::vector<std::string>{"Thinking", "Responding", "Listening"}
                   : std::vector<std::string>{"Listening"};
  EXPECT_EQ(states, want);
  std::vector<std::string> commands = CommandNames(sim_.Record(3000));
  commands.erase(std::remove(commands.begin(), commands.end(), "HeartBeat"), commands.end());
  EXPECT_EQ(commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WsProtocolCancelTest,
    ::testing::Values(
        CancelCase{1,
                   "Duplex",
                   {"Initialize", "Start", "SendHumanSpeech", "CancelHumanSpeech", "Stop"},
                   false},
        CancelCase{2, "VoiceChat", {"Start", "SendSpeech", "StopSpeech", "Stop"}, true},
        CancelCase{3, "Kestrum", {"Start", "SendSpeech", "CancelSpeech", "Stop"}, false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace redezur

namespace redezur {
namespace {

// How the service misbehaves, and what the protocol must answer.
struct FailureCase {
  const char* name;
  int ws_version;
  const char* script;
  bool fails_at_connect;
  int connect_or_start_result;
  int failure_status;  // status code of the failure event at the sink
};

const FailureCase kFailures[] = {
    {"RefusedUpgrade", 3, R"({"reject_status":403})", true, 352, -1},
    {"RefusedUpgradeDuplex", 1, R"({"reject_status":403})", true, 352, -1},
    {"FailsStart", 3,
     R"({"replies":{"Start":[{"fail":{"code":44,"message":"boom","terminate":true}}]}})", false,
     352, 44},
    {"SilentAtStart", 2, R"({"replies":{"Start":[]}})", false, 352, 51},
};

class WsProtocolFailureTest : public WsProtocolTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WsProtocolFailureTest, AnswersTheCodeAndReportsTheFailure) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(StartSim(c.script));
  Make(c.ws_version);
  const int connect = Connect();
  if (c.fails_at_connect) {
    EXPECT_EQ(connect, c.connect_or_start_result);
    EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateInitialized);
    EXPECT_FALSE(host_->record().Wait(ConvEvent::kConversationConnected, "trigger", 1,
                                      std::chrono::milliseconds(200)));
  } else {
    ASSERT_EQ(connect, 0);
    EXPECT_EQ(Start(), c.connect_or_start_result);
    EXPECT_NE(protocol_->GetSessionState(), kAcSessionStateStart);
  }
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationFailed, "sink"));
  if (c.failure_status >= 0) {
    bool seen = false;
    for (const auto& e : host_->record().All()) {
      if (e.type == ConvEvent::kConversationFailed) {
        seen = seen || e.status == c.failure_status ||
               e.text.find(std::to_string(c.failure_status)) != std::string::npos;
      }
    }
    EXPECT_TRUE(seen) << "a failure event with status " << c.failure_status;
  }
  // Nothing can be sent on a dialog that never started.
  EXPECT_EQ(protocol_->SendHumanSpeech(), kIntProNotConnected);
  EXPECT_LT(Teardown(), std::chrono::seconds(6));
}

INSTANTIATE_TEST_SUITE_P(Service, WsProtocolFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// The service drops the connection mid-dialog, or freezes at Stop: the
// policy hears of it and Stop/Release stay within their bounds.
struct BrokenDialogCase {
  const char* name;
  const char* script;
};

const BrokenDialogCase kBroken[] = {
    {"DropAtStopSpeech", R"({"replies":{"StopSpeech":[{"drop":true}]}})"},
    {"FreezeAtStopSpeech", R"({"replies":{"StopSpeech":[{"freeze":true}]}})"},
    {"SilentAtStop", R"({"replies":{"Stop":[]}})"},
};

class WsProtocolBrokenTest : public WsProtocolTest,
                             public ::testing::WithParamInterface<BrokenDialogCase> {};

TEST_P(WsProtocolBrokenTest, StopAndReleaseStayBounded) {
  ASSERT_TRUE(StartSim(GetParam().script));
  Make(3);
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationStarted, "sink"));
  ASSERT_EQ(protocol_->SendHumanSpeech(), 0);
  std::vector<uint8_t> frame(640, 3);
  EXPECT_EQ(protocol_->SendAudioData(frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(protocol_->StopHumanSpeech(), 0);
  const auto begin = Clock::now();
  const int stop = protocol_->Stop();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(3500));
  EXPECT_TRUE(stop == 0 || stop == 353 || stop == kIntProWaitTimeout || stop == kIntProNotConnected)
      << stop;
  EXPECT_LT(Teardown(), std::chrono::seconds(8));
  if (std::string(GetParam().name) == "DropAtStopSpeech") {
    EXPECT_TRUE(host_->record().Wait(ConvEvent::kConversationFailed, "sink", 1,
                                     std::chrono::milliseconds(100)))
        << "a dropped connection reaches the policy as a failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Service, WsProtocolBrokenTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenDialogCase>& info) {
                           return std::string(info.param.name);
                         });

// Mode 1's Initialized answers the Initialize command; the policies take
// the service's mode and outbound format from it, so it reaches the sink as
// a ConversationInitialized with the service's text, not as OtherMessage.
TEST_F(WsProtocolTest, ServicesInitializedReachesTheSinkAsConversationInitialized) {
  ASSERT_TRUE(
      StartSim(std::string(R"({"expect_token":")") + kToken +
               R"(","replies":{"Initialize":[{"event":"Initialized","payload":{"mode":"tap2talk",)"
               R"("outbound_format":"pcm","outbound_sample_rate":24000}}]}})"));
  Make(1);
  ASSERT_EQ(Connect(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationInitialized, "sink"));
  int initialized = 0;
  for (const auto& e : host_->record().All()) {
    EXPECT_NE(e.type, ConvEvent::kOtherMessage) << e.text;
    if (e.via != "sink" || e.type != ConvEvent::kConversationInitialized) continue;
    ++initialized;
    EXPECT_NE(e.text.find(R"("name":"Initialized")"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(R"("mode":"tap2talk")"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(R"("outbound_sample_rate":24000)"), std::string::npos) << e.text;
  }
  EXPECT_EQ(initialized, 1);
}

// A service that stays silent at Start while the session waits longer than
// the protocol does: the waited Start gives up with 351 at its own bound,
// and teardown stays bounded although the worker is still blocked.
TEST_F(WsProtocolTest, StalledCommandGivesTheWaitTimeout) {
  ASSERT_TRUE(StartSim(R"({"replies":{"Start":[]}})"));
  Make(2, R"("recv_timeout":9000)");
  ASSERT_EQ(host_->engine()->config.GetRecvTimeout(), 9000);
  ASSERT_EQ(Connect(), 0);
  const auto begin = Clock::now();
  EXPECT_EQ(Start(), kIntProWaitTimeout);
  const auto waited = Clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_NE(protocol_->GetSessionState(), kAcSessionStateStart);
  EXPECT_LT(Teardown(), std::chrono::seconds(8));
}

// A peer that accepts the TCP connection and never answers the upgrade.
class SilentTcpPeer {
 public:
  SilentTcpPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(fd);
      }
    });
  }
  ~SilentTcpPeer() {
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    for (int fd : accepted_) close(fd);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> accepted_;
};

// Teardown while the connect waits for the silent peer's upgrade answer: it
// ends the attempt instead of waiting out the socket's read time-outs (four
// of them before), so it stays within one receive time-out.
TEST_F(WsProtocolTest, TeardownDuringAConnectToASilentPeerIsBounded) {
  for (const int recv_timeout_ms : {3000, 10000}) {
    SCOPED_TRACE(recv_timeout_ms);
    SilentTcpPeer peer;
    ASSERT_NE(peer.port(), 0);
    testing::LogCapture logs;
    host_ = std::make_unique<ProtocolHost>(
        Config(1, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws",
               R"("recv_timeout":)" + std::to_string(recv_timeout_ms)));
    protocol_ =
        std::make_unique<WsInteractionProtocol>(host_.get(), convtrans::WebSocketTcpOptions());
    protocol_->Init(host_->Sink(), host_->engine()->config.orv_config, host_->engine());
    std::future<int> connect = std::async(std::launch::async, [this] { return Connect(); });
    // In the upgrade: TCP is up and the request is out.
    for (int i = 0; i < 2000 && !(peer.accepted() > 0 && logs.Contains("connect to fd")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(logs.Contains("connect to fd")) << logs.Text();
    const auto begin = Clock::now();
    protocol_->Release(false);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(recv_timeout_ms)) << logs.Text();
    // The connect call returns once released; only then may the protocol go.
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    connect.get();
    EXPECT_LT(Teardown(), std::chrono::milliseconds(recv_timeout_ms));
  }
}

// The release deletes the request while a frame of the session is in the
// sink, and the sink's policy then sends a command. The session's teardown
// waits for that frame, so the deletion must not hold the protocol mutex the
// command takes, and the command, queued behind "MSG EXIT", must not wait
// for the worker that is tearing down.
struct FrameHold {
  ProtocolEventCallback inner;
  const testing::LogCapture* logs = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<bool> fire{false};
  std::promise<void> held;
};

void HoldingSink(ConvEvent* event, void* user) {
  auto* hold = static_cast<FrameHold*>(user);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  // Only a frame delivered by the session's receive thread holds its lock.
  if (event->GetMsgType() != ConvEvent::kBinary && std::string(name) == "webSocketAgent" &&
      hold->armed.exchange(false)) {
    hold->held.set_value();
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (!hold->logs->Contains("HandleIntProCmdExit delete ORV request") &&
           Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the worker reach the session's teardown, which waits for this frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hold->fire = true;
  }
  hold->inner.fn(event, hold->inner.user);
}

// The hold and the command outlive a test body that stops early: the
// fixture's teardown can still deliver a frame to the sink.
class WsProtocolHoldTest : public WsProtocolTest {
 protected:
  testing::LogCapture logs_;
  FrameHold hold_;
  std::atomic<int> command_{-1};
};

// An answer that reaches the sink while the worker is inside a message is
// queued for the worker, so the service spaces its answers out: one of them
// must come straight from the receive thread.
std::string SpacedAnswersScript() {
  std::string answers;
  for (int i = 0; i < 15; ++i) {
    answers += R"({"delay_ms":200},{"event":"DialogStateChanged","state":"Listening"},)";
  }
  answers.pop_back();
  return R"({"replies":{"StopSpeech":[)" + answers + "]}}";
}

TEST_F(WsProtocolHoldTest, ReleaseDuringAFrameThatSendsACommandNeitherHangsNorWaits) {
  ASSERT_TRUE(StartSim(SpacedAnswersScript()));
  host_ = std::make_unique<ProtocolHost>(Config(2, sim_.Url("/ws/v1/dialog")));
  hold_.inner = host_->Sink();
  hold_.logs = &logs_;
  protocol_ = std::make_unique<WsInteractionProtocol>(host_.get(), SimOptions());
  protocol_->Init(ProtocolEventCallback{&HoldingSink, &hold_}, host_->engine()->config.orv_config,
                  host_->engine());
  WsInteractionProtocol* protocol = protocol_.get();
  host_->SetProbe([this, protocol] {
    if (hold_.fire.exchange(false)) command_ = protocol->SendHumanSpeech();
  });

  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(host_->record().Wait(ConvEvent::kConversationStarted, "sink"));
  ASSERT_EQ(protocol_->SendHumanSpeech(), 0);
  std::vector<uint8_t> frame(640, 5);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(protocol_->SendAudioData(frame.data(), static_cast<int>(frame.size())), 0);
  }
  hold_.armed = true;
  std::future<void> held = hold_.held.get_future();
  ASSERT_EQ(protocol_->StopHumanSpeech(), 0);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "no answer of the service reached the sink from the receive thread";
  // Not connected: the exit deletes the request at once, without Stop.
  host_->policy()->connection_state = 0;
  Teardown();

  EXPECT_TRUE(logs_.Contains("HandleIntProCmdExit delete ORV request"));
  EXPECT_EQ(command_.load(), kIntProWaitTimeout);
  EXPECT_EQ(host_->blocked_probes(), 0) << "the command waited on the request's deletion";
  EXPECT_FALSE(logs_.Contains("wait WS interaction protocol release timeout"));
}

TEST_F(WsProtocolTest, CommandsAreRefusedWhileThePolicyIsNotConnected) {
  ASSERT_TRUE(StartSim("{}"));
  Make(3);
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(host_->policy()->connection_state.load(), 0);
  std::vector<uint8_t> frame(640, 1);
  EXPECT_EQ(protocol_->Stop(), kIntProNotConnected);
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateConnect) << "Stop left the state";
  EXPECT_EQ(protocol_->SendHumanSpeech(), kIntProNotConnected);
  EXPECT_EQ(protocol_->StopHumanSpeech(), kIntProNotConnected);
  EXPECT_EQ(protocol_->CancelHumanSpeech(), kIntProNotConnected);
  EXPECT_EQ(protocol_->SendHumanRequestToSpeak("Interrupt"), kIntProNotConnected);
  EXPECT_EQ(protocol_->SendHumanListeningStarted(), kIntProNotConnected);
  EXPECT_EQ(protocol_->SendHumanListeningEnded(), kIntProNotConnected);
  EXPECT_EQ(protocol_->RequestToRespond(R"({"type":"transcript","text":"hi"})"),
            kIntProNotConnected);
  EXPECT_EQ(protocol_->SendAudioData(frame.data(), 640), kIntProNotConnected);
  EXPECT_EQ(protocol_->UpdateInfo(R"({"attributes":{}})"), kIntProNotConnected);
  EXPECT_EQ(protocol_->SendCustomMessage(R"({"a":1})"), kIntProNotConnected);
  // Malformed JSON and empty keys have their own codes.
  EXPECT_EQ(protocol_->SetExtendParams("{oops"), kIntProInvalidJson);
  EXPECT_EQ(protocol_->RequestToRespond("not json"), kIntProInvalidJson);
  EXPECT_EQ(protocol_->SetParam("Format", ""), kIntProEmptyKeyValue);
  Teardown();
  const Json::Value record = sim_.Record(3000);
  EXPECT_TRUE(CommandNames(record).empty()) << "nothing reached the service";
}

// Audio looks for the request before the connection: without one it is
// answered 0 with the error line, although the policy is not connected
// either; with a request and no connection it is refused with 51.
TEST_F(WsProtocolTest, AudioLooksForTheRequestFirst) {
  ASSERT_TRUE(StartSim("{}"));
  Make(3);
  testing::LogCapture logs;
  ASSERT_EQ(host_->policy()->connection_state.load(), 0);
  std::vector<uint8_t> frame(640, 1);
  char line[64];
  std::snprintf(line, sizeof(line), "[%p] send voice with null ORV request",
                static_cast<void*>(host_.get()));
  EXPECT_EQ(protocol_->SendAudioData(frame.data(), 640), 0);
  EXPECT_EQ(testing::LinesWith(logs, "WsIntPro", testing::kLogError, line).size(), 1u)
      << logs.Text();
  ASSERT_EQ(Connect(), 0);
  logs.Clear();
  EXPECT_EQ(protocol_->SendAudioData(frame.data(), 640), kIntProNotConnected);
  EXPECT_TRUE(testing::LinesWith(logs, "WsIntPro", testing::kLogError, line).empty());
}

// Where the TCP connect goes and what the upgrade carries.
struct DirectHostCase {
  const char* name;
  bool tls;
  const char* url_host;
  const char* direct;  // the configuration's host; empty: no direct host
  int connect_result;
};

const DirectHostCase kUrlOnly[] = {
    {"Ws", false, "127.0.0.1", "", 0},
    {"WssCertificateNamesUrlHost", true, "localhost", "", 0},
};

const DirectHostCase kDirect[] = {
    {"WsDirect", false, "localhost", "127.0.0.1", 0},
    {"WssDirectCertificateNamesUrlHost", true, "localhost", "127.0.0.1", 0},
    // Nothing listens there: the connect really goes to the direct address.
    {"WsDirectElsewhere", false, "127.0.0.1", "127.0.0.3", 352},
};

// The TCP connection goes to the direct address; the URL's host name stays
// in the Host header, SNI and the certificate check.
class WsProtocolDirectHostTest : public WsProtocolTest,
                                 public ::testing::WithParamInterface<DirectHostCase> {
 protected:
  void Check(const DirectHostCase& c);
};

class WsProtocolUrlTest : public WsProtocolDirectHostTest {};

TEST_P(WsProtocolUrlTest, ParametersReachTheService) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Connect, WsProtocolUrlTest, ::testing::ValuesIn(kUrlOnly),
                         [](const ::testing::TestParamInfo<DirectHostCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(WsProtocolDirectHostTest, ConnectsToTheDirectAddressUnderTheUrlsName) { Check(GetParam()); }

void WsProtocolDirectHostTest::Check(const DirectHostCase& c) {
  ASSERT_TRUE(StartSim(std::string(R"({"expect_token":")") + kApiKey + "\"}", c.tls));
  const std::string url = sim_.Url("/ws/v1/direct", c.url_host);
  const std::string direct =
      std::string(c.direct).empty()
          ? std::string()
          : std::string(R"("enable_direct_host":true,"host":")") + c.direct + "\"";
  host_ = std::make_unique<ProtocolHost>(Config(3, url, direct));
  protocol_ = std::make_unique<WsInteractionProtocol>(host_.get(), SimOptions());
  protocol_->Init(host_->Sink(), host_->engine()->config.orv_config, host_->engine());
  ASSERT_EQ(Connect(4), c.connect_result);
  if (c.connect_result != 0) return;
  ASSERT_EQ(Start(4), 0);
  Teardown();
  const Json::Value record = sim_.Record(3000);
  EXPECT_EQ(record["path"].asString(), "/ws/v1/direct");
  EXPECT_EQ(record["authorization"].asString(), std::string("bearer ") + kApiKey);
  ASSERT_FALSE(record["commands"].empty());
  const Json::Value start = testing::ParseJson(record["commands"][0]["text"].asString());
  const Json::Value& input = start["payload"]["input"];
  EXPECT_EQ(input["app_id"].asString(), "app-1");
  EXPECT_EQ(input["workspace_id"].asString(), "ws-1");
  // Conversation mode 4 leaves "Mode" unset: no mode in the start command.
  EXPECT_FALSE(input.isMember("mode")) << record["commands"][0]["text"].asString();
}

INSTANTIATE_TEST_SUITE_P(Connect, WsProtocolDirectHostTest, ::testing::ValuesIn(kDirect),
                         [](const ::testing::TestParamInfo<DirectHostCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
