/*
 * Drives OrvRequest first without a session and then against a simulated dialog service. The
 * fixture owns the callback table, the event log attached to it, the log capture and the simulated
 * peer, while each test owns its request. With a peer, the order is to start it, build the request
 * with its URL, connect, operate, end the connection and destroy the request. Only then is the
 * peer's record read and compared with the calls made.
 */
#include "dialog/orv_request.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialog/orv_callback.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/mode_param.h"
#include "testing/dialog/orv_event_log.h"

namespace redezur {
namespace {

using testing::CommandNames;
using testing::DialogSimPeer;
using testing::OrvEventLog;

class OrvRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kDebug);
    // Attached before any request is built, as each request is given this same table.
    log_.Attach(&table_);
  }

  // A request of `mode` whose parameters already name the URL.
  std::unique_ptr<OrvRequest> MakeRequest(int mode, const std::string& url) {
    std::unique_ptr<IOrvRequestParam> param = testing::ParamOfMode(mode, this);
    // The URL has to be set before the parameters are moved into the request, because param is
    // empty afterwards.
    param->setParam("Url", url.c_str());
    param->setParam("Token", "tok-request-test");
    param->setRecvTimeout(3000);
    // The request receives the address of table_, which stays valid because a test's local request
    // is destroyed before the fixture.
    return std::make_unique<OrvRequest>(&table_, std::move(param), this);
  }

  testing::LogCapture capture_;
  OrvCallback table_;
  OrvEventLog log_;
  DialogSimPeer sim_;
};

// Every operation's code when there is no session to forward to.
TEST_F(OrvRequestTest, CodesWithoutASession) {
  auto request = MakeRequest(1, "ws://127.0.0.1:1/unreachable");
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    // Null means that no log line is checked for this call.
    const char* log_line;
  };
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // The rows run in order on one request, so the failed start comes before the stops, which still
  // return 0. Start and connect share 352, action and attributes share 361, and audio reports -1.
  const Case cases[] = {
      {"start", [&] { return request->start(); }, 352, "start orv session false"},
      {"stop", [&] { return request->stop(false); }, 0, "OrvRequest Stop done."},
      {"stop close only", [&] { return request->stop(true); }, 0, "OrvRequest Stop done."},
      {"cancel", [&] { return request->cancel(); }, 0, nullptr},
      {"action", [&] { return request->sendAction(kOrvActionSendHumanSpeech); }, 361,
       "send action in orv session false"},
      {"attributes", [&] { return request->updateAttributes(Json::Value()); }, 361,
       "update attributes in orv session false"},
      {"audio", [&] { return request->sendAudio(bytes, 4); }, -1, nullptr},
      {"connect", [&] { return request->connect(); }, 352, "connect orv session false"},
  };
  for (const auto& c : cases) {
    // Both stop rows expect the same text, so without clearing, the second could pass on the line
    // of the first.
    capture_.Clear();
    EXPECT_EQ(c.call(), c.code) << c.name;
    if (c.log_line != nullptr) {
      EXPECT_TRUE(capture_.Contains(c.log_line)) << c.name;
    }
  }
  request.reset();
  EXPECT_TRUE(capture_.Contains("OrvRequest destructor"));
  EXPECT_TRUE(capture_.Contains("OrvRequest destructor done"));
}

TEST_F(OrvRequestTest, SendsAudioOnlyInTheAcceptedFormats) {
  ASSERT_TRUE(sim_.Start("{}")) << sim_.error();
  // Mode 2 connects without a command: its session sends audio at once.
  auto request = MakeRequest(2, sim_.Url("/dialog"));
  ASSERT_EQ(request->connect(), 0);
  EXPECT_EQ(request->client()->url(), sim_.Url("/dialog")) << "the parameters' URL is the client's";

  struct Case {
    const char* format;
    bool accepted;
  };
  // Names match exactly: a change of case, a space at either end or an extra character is refused.
  const Case cases[] = {
      {"pcm", true},      {"opu", true},        {"opus", true}, {"speex", true},
      {"raw-opus", true}, {"OPUS", false},      {"Pcm", false}, {"opus ", false},
      {" pcm", false},    {"raw-opus2", false}, {"wav", false}, {"", false},
  };
  std::vector<uint8_t> frame(700);
  // Counts the accepted frames for the final comparison and also varies the frame content.
  int accepted = 0;
  for (const auto& c : cases) {
    // The format is changed on a connected request and must apply to the very next frame.
    ASSERT_EQ(request->setParam("Format", c.format), 0);
    // Bytes count up from accepted + 1 and wrap at 256, so the first frame begins 1, 2, 3 and the
    // one after an accepted frame begins 2, 3, 4.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(accepted + i + 1);
    capture_.Clear();
    const int sent = request->sendAudio(frame.data(), static_cast<int>(frame.size()));
    if (c.accepted) {
      EXPECT_EQ(sent, 700) << c.format;
      ++accepted;
    } else {
      EXPECT_EQ(sent, -1) << "'" << c.format << "'";
      EXPECT_TRUE(capture_.Contains("Format is not supported")) << c.format;
    }
  }
  ASSERT_EQ(request->stop(true), 0);
  request.reset();
  const Json::Value record = sim_.Record();
  ASSERT_TRUE(record.isObject());
  // Five formats are accepted, so the peer must have seen 5 frames and 3500 bytes. A refused frame
  // that was sent anyway would raise both numbers.
  EXPECT_EQ(record["speech_frames"].asInt(), accepted);
  EXPECT_EQ(record["speech_bytes"].asInt(), accepted * 700);
}

TEST_F(OrvRequestTest, FormatNeverSetRefusesEveryAudio) {
  ASSERT_TRUE(sim_.Start("{}")) << sim_.error();
  // The task protocol's parameters have no default format.
  auto request = MakeRequest(3, sim_.Url("/dialog"));
  // Connecting first matters: sendAudio also returns -1 without a session, and here the missing
  // format has to be the cause.
  ASSERT_EQ(request->connect(), 0);
  const uint8_t bytes[640] = {1};
  EXPECT_EQ(request->sendAudio(bytes, sizeof(bytes)), -1);
  EXPECT_EQ(request->sendAudio(bytes, sizeof(bytes)), -1);
  ASSERT_EQ(request->stop(true), 0);
  request.reset();
  EXPECT_EQ(sim_.Record()["speech_frames"].asInt(), 0);
}

// stop(close only) closes the connection without the Stop command; a plain
// stop sends it and the service closes.
class OrvRequestStopTest : public OrvRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OrvRequestStopTest, StopSendsTheStopCommandUnlessCloseOnly) {
  const bool close_only = GetParam();
  ASSERT_TRUE(sim_.Start("{}")) << sim_.error();
  auto request = MakeRequest(2, sim_.Url("/dialog"));
  ASSERT_EQ(request->connect(), 0);
  ASSERT_EQ(request->start(), 0);
  EXPECT_EQ(request->stop(close_only), 0);
  // The connection must already be down when stop returns, in both variants.
  EXPECT_FALSE(request->client()->session()->isConnected());
  request.reset();
  const Json::Value record = sim_.Record();
  ASSERT_TRUE(record.isObject());
  if (close_only) {
    // Closing only leaves Start as the sole command, the client ends the connection, and no
    // Stopped event reaches the callbacks.
    EXPECT_EQ(CommandNames(record), (std::vector<std::string>{"Start"}));
    EXPECT_EQ(record["ended_by"].asString(), "client");
    EXPECT_TRUE(log_.OfType(ToInt(OrvEventType::Stopped)).empty());
  } else {
    EXPECT_EQ(CommandNames(record), (std::vector<std::string>{"Start", "Stop"}));
    EXPECT_EQ(record["ended_by"].asString(), "server-close");
    // The Stopped event must arrive exactly once, though the service closes the connection as
    // well.
    EXPECT_EQ(log_.OfType(ToInt(OrvEventType::Stopped)).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(CloseOnly, OrvRequestStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "close_only" : "stop_then_close";
                         });

TEST_F(OrvRequestTest, ActionsAndAttributesOnAStartedDialog) {
  ASSERT_TRUE(sim_.Start("{}")) << sim_.error();
  auto request = MakeRequest(2, sim_.Url("/dialog"));
  ASSERT_EQ(request->setParam("retry_times", "2"), 0);
  ASSERT_EQ(request->connect(), 0);
  // An open connection is not enough: before start the action gets 361, the same code as with no
  // session at all.
  EXPECT_EQ(request->sendAction(kOrvActionSendHumanSpeech), 361) << "not started yet";
  ASSERT_EQ(request->start(), 0);
  EXPECT_EQ(request->sendAction(kOrvActionSendHumanSpeech), 0);
  Json::Value attributes(Json::objectValue);
  attributes["mood"] = "calm";
  EXPECT_EQ(request->updateAttributes(attributes), 0);
  EXPECT_EQ(request->cancel(), 0);
  request.reset();
  const Json::Value record = sim_.Record();
  // SendSpeech appears once although the action was sent twice, so the refused one never reached
  // the peer. No Stop is listed because the dialog ends with cancel.
  EXPECT_EQ(CommandNames(record), (std::vector<std::string>{"Start", "SendSpeech", "UpdateInfo"}));
  std::string problems;
  // Joined into one string so that a failure prints all the problems the peer noted, not just
  // their number.
  for (const auto& p : record["command_problems"]) problems += p.asString() + "\n";
  EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace redezur
