// What a host meets when the service fails it, through the public API
// against real peers: the event that tells it (type, status, message), the
// code of every call after it, and at Disconnect the one
// ConversationCompleted of a conversation that started. Also what the calls
// answer where there is no conversation to act on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/transport/tls_test_certs.h"
#include "testing/transport/ws_test_peers.h"

namespace redezur {
namespace {

using std::chrono::milliseconds;
using testing::DialogSimPeer;
using testing::E2eHost;
using testing::HostSeen;
using testing::IndexOf;

const char kToken[] = "tok-Failure-0123456789abcdef";
const char kApiKey[] = "sk-Failure-kestrum-0123456789abcdef";
constexpr int kFrameBytes = 640;  // 20 ms at 16 kHz
// A close or failure reaches the host within the service's close time-out
// (1 s) and the connection's receive time-out; this is slack for a loaded
// machine, not a bound of the library.
constexpr milliseconds kEndingWait{15000};

enum class Peer {
  kSim,           // dialog-sim over ws://
  kSimUntrusted,  // wss://, a certificate of a CA the client does not trust
  kSimWrongHost,  // wss://, a certificate for another name
  kSimPlain,      // wss:// to dialog-sim serving ws://
  kRaw,           // a scenario of ws_raw_peer.py
  kRefused,       // a loopback port nothing listens on
  kUnknownHost,   // a name under ".invalid", which never resolves
};

struct FailureCase {
  const char* label;
  Peer peer;
  int ws_version;
  // Started conversations: the service's action after it took the user's
  // speech start (a dialog-sim action). Connect failures: script members of
  // dialog-sim, or the raw peer's scenario.
  const char* failure;
  bool starts;  // the conversation is up before the failure
  int event_type;
  int status;
  // Part of GetErrorMessage, "" when it must be empty; alternatives are
  // separated by '|'.
  const char* message;
};

const FailureCase kCases[] = {
    // The service ends a started conversation.
    {"close 1000", Peer::kSim, 3, R"({"close":1000,"reason":"finished"})", true,
     ConvEvent::kConversationCompleted, 0, ""},
    {"close 1000 without reason", Peer::kSim, 3, R"({"close":1000})", true,
     ConvEvent::kConversationCompleted, 0, ""},
    {"close 1001", Peer::kSim, 3, R"({"close":1001,"reason":"going away"})", true,
     ConvEvent::kConversationCompleted, 0, ""},
    {"close 1002", Peer::kSim, 3, R"({"close":1002,"reason":"protocol error"})", true,
     ConvEvent::kConversationFailed, 1002, "protocol error"},
    {"close 1008", Peer::kSim, 3, R"({"close":1008,"reason":"policy violation"})", true,
     ConvEvent::kConversationFailed, 1008, "policy violation"},
    {"close 1011", Peer::kSim, 3, R"({"close":1011,"reason":"internal error"})", true,
     ConvEvent::kConversationFailed, 1011, "internal error"},
    {"close 1011 without reason", Peer::kSim, 3, R"({"close":1011})", true,
     ConvEvent::kConversationFailed, 1011, "1011"},
    {"close 1011, mode 2", Peer::kSim, 2, R"({"close":1011,"reason":"internal error"})", true,
     ConvEvent::kConversationFailed, 1011, "internal error"},
    {"close 1008, mode 1", Peer::kSim, 1, R"({"close":1008,"reason":"policy violation"})", true,
     ConvEvent::kConversationFailed, 1008, "policy violation"},
    {"close 4000", Peer::kSim, 3, R"({"close":4000,"reason":"quota used up"})", true,
     ConvEvent::kConversationFailed, 4000, "quota used up"},
    // An aborted connection reads as an end of stream, or as a reset when the
    // client's audio reached the peer's closed socket first.
    {"reset", Peer::kSim, 3, R"({"drop":true})", true, ConvEvent::kConversationFailed,
     kFailureConnection, "closed|reset by peer"},
    {"service failure", Peer::kSim, 3, R"({"fail":{"code":44,"message":"boom","terminate":true}})",
     true, ConvEvent::kConversationFailed, 44, "boom"},
    // Connect fails.
    {"refused port", Peer::kRefused, 3, "", false, ConvEvent::kConversationFailed,
     kFailureConnection, "Connection refused"},
    {"refused port, mode 2", Peer::kRefused, 2, "", false, ConvEvent::kConversationFailed,
     kFailureConnection, "Connection refused"},
    {"refused port, mode 1", Peer::kRefused, 1, "", false, ConvEvent::kConversationFailed,
     kFailureConnection, "Connection refused"},
    {"unknown host", Peer::kUnknownHost, 3, "", false, ConvEvent::kConversationFailed,
     kFailureNameResolution, "no-such-host.invalid"},
    {"upgrade answered 200", Peer::kRaw, 3, "status_200", false, ConvEvent::kConversationFailed,
     kFailureUpgradeRefused, "200 OK"},
    {"upgrade answered 301", Peer::kSim, 3, R"("reject_status":301)", false,
     ConvEvent::kConversationFailed, kFailureUpgradeRefused, "301"},
    {"upgrade answered 401", Peer::kSim, 3, R"("expect_token":"another-key")", false,
     ConvEvent::kConversationFailed, kFailureUpgradeRefused, "401"},
    {"upgrade answered 500", Peer::kSim, 3, R"("reject_status":500)", false,
     ConvEvent::kConversationFailed, kFailureUpgradeRefused, "500"},
    {"upgrade answered with garbage", Peer::kRaw, 3, "garbage_before_101", false,
     ConvEvent::kConversationFailed, kFailureUpgradeRefused, "garbage"},
    {"upgrade closed unanswered", Peer::kRaw, 3, "closed_handshake", false,
     ConvEvent::kConversationFailed, kFailureHandshake, "closed"},
    // The receive time-out of the upgrade reaches the host as the socket's
    // errno.
    {"upgrade never answered", Peer::kRaw, 3, "silent_handshake", false,
     ConvEvent::kConversationFailed, EAGAIN, "Resource temporarily unavailable"},
    {"TLS, untrusted certificate", Peer::kSimUntrusted, 3, "", false,
     ConvEvent::kConversationFailed, kFailureTlsHandshake, "certificate"},
    {"TLS, certificate for another name", Peer::kSimWrongHost, 3, "", false,
     ConvEvent::kConversationFailed, kFailureTlsHandshake, "certificate"},
    {"TLS to a plain peer", Peer::kSimPlain, 3, "", false, ConvEvent::kConversationFailed,
     kFailureTlsHandshake, "SSL"},
};

// The calls a host may make once it was told of the failure; none of them
// can act on the conversation any more.
struct AfterCall {
  const char* name;
  std::function<int(Conversation*)> run;
};

const unsigned char kFrame[kFrameBytes] = {0};

std::vector<AfterCall> AfterCalls() {
  return {
      {"SendAudioData",
       [](Conversation* c) { return c->SendAudioData(kFrame, kFrameBytes, kEncoderTypePcm); }},
      {"SendRefData", [](Conversation* c) { return c->SendRefData(kFrame, kFrameBytes); }},
      {"StartHumanSpeech", [](Conversation* c) { return c->SetAction(kStartHumanSpeech); }},
      {"StopHumanSpeech", [](Conversation* c) { return c->SetAction(kStopHumanSpeech); }},
      {"CancelHumanSpeech", [](Conversation* c) { return c->SetAction(kCancelHumanSpeech); }},
      {"Interrupt", [](Conversation* c) { return c->Interrupt(); }},
      {"SendResponseData", [](Conversation* c) { return c->SendResponseData(R"({"a":1})"); }},
      {"GetResponse", [](Conversation* c) { return c->GetResponse(R"({"b":2})"); }},
      {"UpdateMessage",
       [](Conversation* c) { return c->UpdateMessage(R"({"type":"update_info"})"); }},
  };
}

const char* TypeName(int type) {
  switch (type) {
    case ConvEvent::kConversationFailed: return "ConversationFailed";
    case ConvEvent::kConversationCompleted: return "ConversationCompleted";
    case -1: return "none";
    default: return "other";
  }
}

std::string SendName(int ws_version) { return ws_version == 1 ? "SendHumanSpeech" : "SendSpeech"; }

class ServiceFailureConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testing::TlsTestCerts();
    certs_ok_ = certs_->Create();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_ok_) << certs_->error(); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The configuration of a push-to-talk conversation with `url` in the
  // protocol mode, local engines off.
  std::string Config(const std::string& url, int ws_version) {
    std::string formats;
    if (ws_version == 1) {
      formats = R"("format":"pcm","sample_rate":16000,"outbound_format":"pcm")";
    } else if (ws_version == 2) {
      formats = R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm",)"
                R"("outbound_format":"pcm"})";
    } else {
      formats = R"("sample_rate":16000,"upstream":{"audio_format":"pcm","sample_rate":16000},)"
                R"("downstream":{"audio_format":"pcm","sample_rate":16000})";
    }
    return std::string(R"({"url":")") + url + R"(","ws_version":)" + std::to_string(ws_version) +
           R"(,"apikey":")" + kApiKey + R"(","token":")" + kToken +
           R"(","app_id":"app-1","workspace_id":"ws-1","appkey":"appkey-1","device_id":"dev-1",)"
           R"("mode":"push_to_talk",)" +
           formats +
           R"(,"recv_timeout":1500,"enable_vad_module":false,"enable_aec_module":false,)"
           R"("enable_kws_module":false,"workspace":")" +
           dir_.path() + R"(","log_level":"warning"})";
  }

  // A service that starts the conversation and, once the user's speech
  // started, takes `action`.
  static std::string StartedScript(int ws_version, const std::string& action) {
    return std::string(R"({"expect_token":")") + (ws_version == 3 ? kApiKey : kToken) +
           R"(","replies":{"Start":[{"event":"Started"},)"
           R"({"event":"DialogStateChanged","state":"Listening"}],")" +
           SendName(ws_version) + R"(":[{"event":"SpeechStarted"},{"delay_ms":100},)" + action +
           "]}}";
  }

  // Starts the peer of the case; the URL the conversation connects to.
  std::string StartPeer(const FailureCase& c, DialogSimPeer& sim, testing::WsPeer& raw) {
    const std::string path = "/ws/v1/dialog";
    switch (c.peer) {
      case Peer::kSim:
        if (c.starts) {
          EXPECT_TRUE(sim.Start(StartedScript(c.ws_version, c.failure))) << sim.error();
        } else {
          EXPECT_TRUE(sim.Start(std::string("{") + c.failure + "}")) << sim.error();
        }
        return sim.Url(path);
      case Peer::kSimUntrusted:
      case Peer::kSimWrongHost: {
        const testing::TlsTestCerts::Pair& pair =
            c.peer == Peer::kSimUntrusted ? certs_->untrusted() : certs_->wrong_host();
        EXPECT_TRUE(sim.Start("{}", pair.cert, pair.key)) << sim.error();
        setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
        return sim.Url(path, "localhost");
      }
      case Peer::kSimPlain:
        EXPECT_TRUE(sim.Start("{}")) << sim.error();
        setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
        return "wss://localhost:" + std::to_string(sim.port()) + path;
      case Peer::kRaw:
        EXPECT_TRUE(raw.Start("ws_raw_peer.py", {c.failure}));
        return "ws://127.0.0.1:" + std::to_string(raw.port()) + path;
      case Peer::kRefused: return "ws://127.0.0.1:" + std::to_string(FreePort()) + path;
      case Peer::kUnknownHost: return "ws://no-such-host.invalid:8080" + path;
    }
    return "";
  }

  // A loopback port that was free a moment ago: dialog-sim's, once stopped.
  static int FreePort() {
    DialogSimPeer probe;
    if (!probe.Start("{}")) return 1;
    const int port = probe.port();
    probe.Stop();
    return port;
  }

  testing::TempDir dir_;
  static testing::TlsTestCerts* certs_;
  static bool certs_ok_;
};

testing::TlsTestCerts* ServiceFailureConversationTest::certs_ = nullptr;
bool ServiceFailureConversationTest::certs_ok_ = false;

TEST_F(ServiceFailureConversationTest, EachFailureIsToldWithItsCauseAndEndsTheConversation) {
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.label);
    DialogSimPeer sim;
    testing::WsPeer raw;
    const std::string config = Config(StartPeer(c, sim, raw), c.ws_version);
    E2eHost host;
    Conversation* conversation =
        Conversation::CreateConversation(&E2eHost::OnEvent, nullptr, &host);
    ASSERT_NE(conversation, nullptr);
    const int connected = conversation->Connect(config.c_str());
    if (c.starts) {
      ASSERT_EQ(connected, 0);
      ASSERT_EQ(conversation->SetAction(kStartHumanSpeech), 0);
      for (int i = 0; i < 5; ++i) {
        conversation->SendAudioData(kFrame, kFrameBytes, kEncoderTypePcm);
      }
    } else {
      EXPECT_EQ(connected, kConnectFailed);
    }
    // The first event that ends the conversation.
    EXPECT_TRUE(host.WaitFor(c.event_type, 1, kEndingWait));
    const std::vector<HostSeen> told = host.Events();
    int ending = -1;
    for (size_t i = 0; i < told.size() && ending < 0; ++i) {
      if (told[i].type == ConvEvent::kConversationFailed ||
          told[i].type == ConvEvent::kConversationCompleted) {
        ending = static_cast<int>(i);
      }
    }
    HostSeen seen;
    seen.type = -1;
    if (ending >= 0) seen = told[static_cast<size_t>(ending)];
    EXPECT_EQ(seen.type, c.event_type);
    EXPECT_EQ(seen.status, c.status);
    if (c.message[0] == '\0') {
      EXPECT_EQ(seen.error, "");
    } else {
      bool found = false;
      std::stringstream alternatives(c.message);
      for (std::string part; std::getline(alternatives, part, '|');) {
        found = found || seen.error.find(part) != std::string::npos;
      }
      EXPECT_TRUE(found) << "message \"" << seen.error << "\" lacks \"" << c.message << "\"";
    }

    std::string codes;
    for (const AfterCall& call : AfterCalls()) {
      const int code = call.run(conversation);
      EXPECT_EQ(code, kNotInitialized) << call.name << " after the failure";
      codes += std::string(" ") + call.name + "=" + std::to_string(code);
    }
    const int disconnected = conversation->Disconnect();
    EXPECT_EQ(disconnected, 0);
    // Once told, a started conversation ends with one completion, after the
    // failure and the disconnection; one that never started has none.
    const std::vector<HostSeen> events = host.Events();
    size_t completions = 0;
    size_t disconnections = 0;
    for (const HostSeen& e : events) {
      completions += e.type == ConvEvent::kConversationCompleted ? 1 : 0;
      disconnections += e.type == ConvEvent::kConnectionDisconnected ? 1 : 0;
    }
    EXPECT_EQ(completions, c.starts ? 1u : 0u);
    EXPECT_LE(disconnections, 1u);
    if (c.starts) {
      const int gone = IndexOf(events, ConvEvent::kConnectionDisconnected);
      const int completed = IndexOf(events, ConvEvent::kConversationCompleted);
      EXPECT_GE(gone, 0);
      EXPECT_LT(gone, completed);
      EXPECT_LE(ending, completed);
    }
    for (const AfterCall& call : AfterCalls()) {
      EXPECT_EQ(call.run(conversation), kNotInitialized) << call.name << " after Disconnect";
    }
    EXPECT_EQ(conversation->DestroyConversation(), 0);
    delete conversation;
    EXPECT_EQ(host.Size(), events.size()) << "events after Disconnect returned";
    std::printf(
        "[ failure ] %-34s Connect=%d %s status=%d message=\"%s\"%s Disconnect=%d "
        "completions=%zu\n",
        c.label, connected, TypeName(seen.type), seen.status, seen.error.c_str(), codes.c_str(),
        disconnected, completions);
    unsetenv("SSL_CERT_FILE");
  }
}

// Where no conversation exists there is nothing for a call to act on: before
// Connect, after Disconnect and after DestroyConversation.
TEST_F(ServiceFailureConversationTest, CallsWithoutAConversationAreRefused) {
  DialogSimPeer sim;
  ASSERT_TRUE(sim.Start(StartedScript(3, R"({"event":"SpeechStarted"})"))) << sim.error();
  const std::string config = Config(sim.Url("/ws/v1/dialog"), 3);
  E2eHost host;
  Conversation* conversation = Conversation::CreateConversation(&E2eHost::OnEvent, nullptr, &host);
  ASSERT_NE(conversation, nullptr);
  struct Stage {
    const char* name;
    std::function<void()> enter;
  };
  const Stage stages[] = {
      {"before Connect", [] {}},
      {"after Disconnect",
       [&] {
         ASSERT_EQ(conversation->Connect(config.c_str()), 0);
         ASSERT_EQ(conversation->Disconnect(), 0);
       }},
      {"after DestroyConversation", [&] { ASSERT_EQ(conversation->DestroyConversation(), 0); }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.enter();
    std::string codes;
    for (const AfterCall& call : AfterCalls()) {
      const int code = call.run(conversation);
      EXPECT_EQ(code, kNotInitialized) << call.name;
      codes += std::string(" ") + call.name + "=" + std::to_string(code);
    }
    std::printf("[ no conversation ] %-26s%s\n", stage.name, codes.c_str());
  }
  delete conversation;
}

}  // namespace
}  // namespace redezur
