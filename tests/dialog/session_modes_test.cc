// The behaviours the three protocol modes' sessions share, once over all
// three against the simulated service: start only from Initialized, cancel
// without a command, a silent service closed by force at shutdown, and an
// opening command that cannot be sent failing the session once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog/mode1_duplex/duplex_request_param.h"
#include "dialog/mode1_duplex/orv_session_duplex.h"
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "dialog/mode2_voicechat/orv_session_duplex_v2.h"
#include "dialog/mode3_kestrum/kestrum_request_param.h"
#include "dialog/mode3_kestrum/kestrum_session_duplex.h"
#include "dialog/session/dialog_codes.h"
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
using Names = std::vector<std::string>;

// Quiesced before it is destroyed, as the session's owners do.
using SessionPtr = std::unique_ptr<orvSessionBase, orvSessionBase::QuiescingDeleter>;

// A mode's session that lets the test break its connection underneath it.
template <typename Session>
class Breakable : public Session {
 public:
  using Session::Session;
  void BreakConnection() { this->wsa_->Close(); }
};

// What a test needs of a mode: a connected session, its parameters, the
// class name in its log lines and the commands that open a dialog.
struct SessionMode {
  const char* name;
  const char* path;
  const char* class_name;
  Names opening;
  bool pings_from_initialize;  // else the keep-alive starts with Started
  std::function<std::unique_ptr<IOrvRequestParam>(const void* handle)> make_param;
  std::function<SessionPtr(const std::string& url, IOrvRequestParam* param, const void* handle,
                           const convtrans::WebSocketTcpOptions& options)>
      connect;
  std::function<void(orvSessionBase&)> break_connection;
};

void PrintTo(const SessionMode& mode, std::ostream* os) { *os << mode.name; }

template <typename Session>
void BreakOf(orvSessionBase& session) {
  static_cast<Breakable<Session>&>(session).BreakConnection();
}

const SessionMode kSessionModes[] = {
    {"duplex",
     "/dialog/duplex",
     "orvSessionDuplex",
     {"Initialize", "Start"},
     true,
     [](const void*) {
       auto param = std::make_unique<DuplexRequestParam>();
       param->setParam("Token", "tok-SECRET-duplex-5e1f0c2b9a");
       param->setParam("Platform", "Linux");
       param->setParam("UserAgent", "redezur-test");
       return std::unique_ptr<IOrvRequestParam>(std::move(param));
     },
     [](const std::string& url, IOrvRequestParam* param, const void*,
        const convtrans::WebSocketTcpOptions& options) {
       return SessionPtr(new Breakable<orvSessionDuplex>(url, param, options));
     },
     BreakOf<orvSessionDuplex>},
    {"voicechat",
     "/ws/v2",
     "orvSessionDuplexV2",
     {"Start"},
     false,
     [](const void*) {
       auto param = std::make_unique<DuplexRequestParamV2>();
       param->setParam("Appkey", "appkey-7f3c9e1d5b2a");
       param->setParam("Token", "token-3a9d5e7f1c0b");
       param->setParam("UserAgent", "session-test");
       param->setParam("DeviceId", "device-1");
       param->setRecvTimeout(5000);
       return std::unique_ptr<IOrvRequestParam>(std::move(param));
     },
     [](const std::string& url, IOrvRequestParam* param, const void*,
        const convtrans::WebSocketTcpOptions& options) {
       return SessionPtr(new Breakable<orvSessionDuplexV2>(url, param, options));
     },
     BreakOf<orvSessionDuplexV2>},
    {"kestrum",
     "/api/ws/dialog",
     "kestrumSessionDuplex",
     {"Start"},
     false,
     [](const void* handle) {
       auto param = std::make_unique<KestrumRequestParam>(handle);
       param->setParam("ApiKey", "sk-SECRET-kestrum-7d41e9a0c3");
       param->setParam("AppId", "APPID-0123456789");
       param->setParam("WorkspaceId", "WS-9876543210");
       param->setParam("Format", "pcm");
       return std::unique_ptr<IOrvRequestParam>(std::move(param));
     },
     [](const std::string& url, IOrvRequestParam* param, const void* handle,
        const convtrans::WebSocketTcpOptions& options) {
       return SessionPtr(new Breakable<kestrumSessionDuplex>(url, param, handle, options));
     },
     BreakOf<kestrumSessionDuplex>},
};

class SessionModesTest : public testing::DialogSimTest,
                         public ::testing::WithParamInterface<SessionMode> {
 protected:
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kVerbose);
    param_ = GetParam().make_param(this);
  }

  SessionPtr Connect() {
    SessionPtr session;
    try {
      session = GetParam().connect(sim_.Url(GetParam().path), param_.get(), this, SimOptions());
    } catch (const util::ExceptionWithString& e) {
      ADD_FAILURE() << "connect failed: " << e.what() << " " << e.getErrorCode();
      return nullptr;
    }
    session->setHandler(&events_);
    return session;
  }

  // The opening commands, then `more`.
  Names Opening(const Names& more = {}) const {
    Names names = GetParam().opening;
    names.insert(names.end(), more.begin(), more.end());
    return names;
  }

  std::string Logged(const char* what) const { return std::string(GetParam().class_name) + what; }

  testing::LogCapture capture_;
  std::unique_ptr<IOrvRequestParam> param_;
  // Network-status reports come from the connection, not the service.
  testing::SessionEventSink events_{true};
};

TEST_P(SessionModesTest, StartsOnlyFromInitializedAndCancelSendsNothing) {
  ASSERT_TRUE(StartSim("{}"));
  auto session = Connect();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->start());
  EXPECT_TRUE(capture_.Contains(Logged(" start with illegal state[0]")));
  EXPECT_EQ(session->getStatus(), kOrvStatusBegin);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  // A second start sends no second opening.
  EXPECT_FALSE(session->start());
  EXPECT_TRUE(capture_.Contains(Logged(" start with illegal state[2]")));

  // cancel closes without a command and leaves the status as it was.
  EXPECT_TRUE(session->cancel());
  EXPECT_EQ(session->getStatus(), kOrvStatusStarted);
  EXPECT_FALSE(session->isConnected());
  EXPECT_FALSE(session->isPingThreadRunning());
  EXPECT_FALSE(session->sendAudio(reinterpret_cast<const uint8_t*>("abcd"), 4) > 0);
  session.reset();
  const Json::Value record = sim_.Record();
  EXPECT_EQ(CommandNames(record), Opening());
  EXPECT_EQ(record["ended_by"].asString(), "client");
}

TEST_P(SessionModesTest, ShutdownClosesBoundedByForceWhenTheServiceKeepsTheSocket) {
  ASSERT_TRUE(StartSim(R"({"replies":{"Stop":[]}})"));
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  ASSERT_TRUE(session->start());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->shutdown());
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(session->isConnected());
  EXPECT_TRUE(capture_.Contains("wait _wsa close timeout, close force."));
  // 300 checks 5 ms apart, then the close: bounded, never open-ended. The
  // upper bound leaves room for sleeps that overrun on a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(10));

  // A second shutdown sends nothing; waiting again forces nothing.
  capture_.Clear();
  EXPECT_TRUE(session->shutdown());
  session->waitExit();
  EXPECT_FALSE(capture_.Contains("close force"));
  EXPECT_TRUE(capture_.Contains(Logged(" waiting exit done")));
  session.reset();
  const Json::Value record = sim_.Record();
  EXPECT_EQ(CommandNames(record), Opening({"Stop"}));
  EXPECT_EQ(record["ended_by"].asString(), "client");
}

TEST_P(SessionModesTest, StartThatCannotBeSentFailsTheSessionOnce) {
  ASSERT_TRUE(StartSim("{}"));
  auto session = Connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->initialize());
  EXPECT_EQ(session->isPingThreadRunning(), GetParam().pings_from_initialize);
  GetParam().break_connection(*session);
  EXPECT_EQ(session->getStatus(), kOrvStatusInitialized);

  EXPECT_FALSE(session->start());
  EXPECT_EQ(session->getStatus(), kOrvStatusFailed);
  ASSERT_TRUE(events_.WaitType(ToInt(OrvEventType::TaskFailed), 1000));
  std::vector<testing::SessionEventSink::Event> failed;
  for (const auto& e : events_.All()) {
    if (e.type == ToInt(OrvEventType::TaskFailed)) failed.push_back(e);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, kOrvConnectionFailure);
  EXPECT_EQ(failed[0].text, "send start request failed");
  // A failed start starts no keep-alive. The one initialize started ends by
  // itself within a tick of the lost connection, so it may be gone by now.
  if (!GetParam().pings_from_initialize) {
    EXPECT_FALSE(session->isPingThreadRunning());
  }
  session.reset();
  // Only what opened the dialog before the break reached the service.
  Names before_start = Opening();
  before_start.pop_back();
  EXPECT_EQ(CommandNames(sim_.Record()), before_start);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionModesTest, ::testing::ValuesIn(kSessionModes),
                         [](const ::testing::TestParamInfo<SessionMode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
