// The RTC interaction protocol: what the host receives for each opening,
// how the service's messages move the dialog state, and the refusals.

#include "engine/protocol/rtc_interaction_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/protocol_codes.h"
#include "testing/engine/protocol_host.h"

namespace redezur {
namespace {

using testing::ProtocolHost;
using testing::SeenEvent;

// Builds the engine configuration shared by both tests, varying just rtc_version. The URL's host
// is in the reserved invalid top-level domain, which never resolves, so the Connect calls expected
// to return 0 can't depend on reaching a server.
std::string Config(int rtc_version) {
  return std::string(R"({"chain_mode":1,"mode":"duplex","ws_version":2,"rtc_version":)") +
         std::to_string(rtc_version) +
         R"(,"url":"wss://example.invalid/ws","token":"tok-rtc-1","appkey":"ak-1",)"
         R"("apikey":"sk-rtc","app_id":"app-1","workspace_id":"ws-1",)"
         R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false})";
}

// The host's side of one dialog: what reached it, in order.
std::vector<std::string> Kinds(const std::vector<SeenEvent>& events) {
  // RTC messages are listed by sub_type with a prefix and the rest by type, so an RTC sub_type 32
  // gives "rtc:32" and can't be mistaken for an event whose type is 32.
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    if (e.type == ConvEvent::kRTCMessage) {
      kinds.push_back("rtc:" + std::to_string(e.sub_type));
    } else {
      kinds.push_back(std::to_string(e.type));
    }
  }
  return kinds;
}

struct OpeningCase {
  int rtc_version;
  bool start_sent;        // Start hands a Start request to the host
  bool started_received;  // "Started" is answered
};

class RtcOpeningTest : public ::testing::TestWithParam<OpeningCase> {};

// Walks one dialog from opening to release. The record is cleared between the phases, so each
// expected list holds what that phase alone produced; a new step has to keep to this or it shifts
// the later comparisons.
TEST_P(RtcOpeningTest, OpeningAndStatesFollowTheVersion) {
  const OpeningCase& c = GetParam();
  ProtocolHost host(Config(c.rtc_version));
  RtcInteractionProtocol protocol;
  protocol.Init(host.Sink(), host.engine()->config.orv_config, host.engine());
  RtcInteractionProtocol* p = &protocol;
  // The probe calls back into the protocol, which is how the last check detects a sink call made
  // while the protocol mutex is held. It keeps a raw pointer, so the protocol must outlive every
  // probe.
  host.SetProbe([p] { p->SetCustomParams("{}"); });
  ASSERT_EQ(protocol.Connect(host.engine()->config.orv_config, 1), 0);
  ASSERT_EQ(protocol.Start(host.engine()->config.orv_config, 1), 0);
  const std::vector<std::string> after_start = Kinds(host.record().All());
  if (c.start_sent) {
    EXPECT_EQ(after_start, std::vector<std::string>{"rtc:32"});
  } else {
    EXPECT_TRUE(after_start.empty());
  }
  host.record().Clear();

  // Version 3 messages carry their name in payload.output.event.
  const bool v3 = c.rtc_version == 3;
  // In version 3 the header carries a generic event and no task id, so the check that the
  // service's task id reaches the configuration applies to versions 1 and 2 only.
  const std::string started =
      v3 ? R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"Started",)"
           R"("dialog_id":"dlg-9"}}})"
         : R"({"header":{"name":"Started","task_id":"task-from-service","dialog_id":"dlg-9"},)"
           R"("payload":{"dialog_id":"dlg-9"}})";
  const std::string stopped =
      v3 ? R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"Stopped"}}})"
         : R"({"header":{"name":"Stopped"},"payload":{}})";
  EXPECT_EQ(protocol.UpdateResponseData(started), 0);
  EXPECT_EQ(protocol.GetSessionState(), kAcSessionStateStart);
  if (!v3) {
    EXPECT_EQ(host.engine()->config.orv_config.GetTaskId(), "task-from-service");
  }
  // The host learns of the started conversation before it gets the answer. Version 1 expects that
  // event alone; versions 2 and 3 expect a further "rtc:32", the same sub_type as the Start
  // request.
  std::vector<std::string> expected{std::to_string(ConvEvent::kConversationStarted)};
  if (c.started_received) expected.push_back("rtc:32");
  EXPECT_EQ(Kinds(host.record().All()), expected);
  // Fatal on failure, because the commands below are refused with kIntProNotConnected once this
  // state is 0.
  ASSERT_EQ(host.policy()->connection_state.load(), 1);
  host.record().Clear();

  // Commands go to the host through the policy; a custom one as other message.
  EXPECT_EQ(protocol.SendHumanSpeech(), 0);
  EXPECT_EQ(protocol.StopHumanSpeech(), 0);
  EXPECT_EQ(protocol.SendCustomMessage(R"({"hello":1})"), 0);
  EXPECT_EQ(protocol.SendAvatarStateChanged(R"({"seq_id":"1","from_state":"2","to_state":"3"})"),
            0);
  const std::vector<SeenEvent> commands = host.record().All();
  ASSERT_EQ(Kinds(commands),
            (std::vector<std::string>{"rtc:34", "rtc:35", std::to_string(ConvEvent::kOtherMessage),
                                      "rtc:40"}));
  // Commands reach the host by way of the policy, whereas a service message handed over in the
  // avatar test below arrives by way of the sink.
  for (const auto& e : commands) EXPECT_EQ(e.via, "policy");
  if (!v3) {
    EXPECT_NE(commands[0].task_id, "task-from-service") << "SendSpeech draws a new task id";
  }
  host.record().Clear();

  // Unparsable texts.
  EXPECT_EQ(protocol.RequestToRespond("{nope"), kIntProInvalidJson);
  EXPECT_EQ(protocol.SendCustomMessage("{nope"), kIntProInvalidJson);
  EXPECT_EQ(protocol.UpdateInfo("{nope"), kIntProInvalidJson);
  EXPECT_EQ(protocol.SendAvatarStateChanged(R"({"seq_id":1,"from_state":"2","to_state":3})"),
            kIntProInvalidJson);
  // Valid JSON shaped like an avatar change but with a boolean state is refused here, after Start.
  // The same text is accepted with 0 in the avatar test, where Start has not run.
  EXPECT_EQ(protocol.UpdateResponseData(R"({"seq_id":"x","from_state":true,"to_state":"3"})"),
            kIntProInvalidJson);
  // A text that is not JSON is still handed over.
  EXPECT_TRUE(host.record().All().empty()) << "refused texts reach nobody";
  EXPECT_EQ(protocol.UpdateResponseData("not json"), 0);
  ASSERT_EQ(host.record().All().size(), 1u);
  EXPECT_EQ(host.record().All()[0].text, "not json");

  // The service's message alone ends the session: Stop has not been called at this point, yet both
  // the session state and the policy's connection state change.
  EXPECT_EQ(protocol.UpdateResponseData(stopped), 0);
  EXPECT_EQ(protocol.GetSessionState(), kAcSessionStateStop);
  EXPECT_EQ(host.policy()->connection_state.load(), 0);
  // Not connected any more: refused with 51.
  EXPECT_EQ(protocol.SendHumanSpeech(), kIntProNotConnected);
  EXPECT_EQ(protocol.StopHumanSpeech(), kIntProNotConnected);
  EXPECT_EQ(protocol.SendHumanRequestToSpeak("Interrupt"), kIntProNotConnected);
  EXPECT_EQ(protocol.SendHumanListeningStarted(), kIntProNotConnected);
  EXPECT_EQ(protocol.SendHumanListeningEnded(), kIntProNotConnected);
  // The texts passed from here on are well-formed, so the refusal comes from the lost connection
  // and not from parsing.
  EXPECT_EQ(protocol.RequestToRespond(R"({"type":"t","text":"x"})"), kIntProNotConnected);
  EXPECT_EQ(protocol.UpdateInfo(R"({"attributes":{}})"), kIntProNotConnected);
  EXPECT_EQ(protocol.SendCustomMessage(R"({"a":1})"), kIntProNotConnected);
  EXPECT_EQ(protocol.Stop(), kIntProNotConnected);
  // An empty key gets its own code even while disconnected.
  EXPECT_EQ(protocol.SetParam("", "x"), kIntProEmptyKeyValue);
  protocol.Release(false);
  EXPECT_EQ(protocol.GetSessionState(), kAcSessionStateReleased);
  // Drain before reading the count, and before the protocol goes out of scope: it was declared
  // after the host, so it is destroyed first.
  host.DrainProbes();
  EXPECT_EQ(host.blocked_probes(), 0) << "the sink was called under the protocol mutex";
}

// Version 1 sends Start and leaves "Started" unanswered, version 2 does the reverse, and version 3
// does both.
INSTANTIATE_TEST_SUITE_P(Versions, RtcOpeningTest,
                         ::testing::Values(OpeningCase{1, true, false}, OpeningCase{2, false, true},
                                           OpeningCase{3, true, true}),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) {
                           return "RtcVersion" + std::to_string(info.param.rtc_version);
                         });

// Before the first Start (and after Stop) there is no generator to build the
// avatar request from: the service's message itself reaches the host.
struct AvatarWithoutGeneratorCase {
  const char* text;
  int type;  // what the host receives
  // Compared only when type is kRTCMessage; the other rows just repeat their type here.
  int sub_type;
};

const AvatarWithoutGeneratorCase kAvatarWithoutGenerator[] = {
    {R"({"seq_id":"1","from_state":"2","to_state":"3"})", ConvEvent::kOtherMessage,
     ConvEvent::kOtherMessage},
    {R"({"header":{"name":"AvatarStateChanged"},"payload":{"seq_id":1,"from_state":2,"to_state":3}})",
     ConvEvent::kRTCMessage, ConvEvent::kAvatarStateChanged},
    // Not even a fitting avatar message: still the message itself, not 53.
    {R"({"seq_id":"x","from_state":true,"to_state":"3"})", ConvEvent::kOtherMessage,
     ConvEvent::kOtherMessage},
};

TEST(RtcAvatarTest, WithoutGeneratorTheServicesMessageIsHandedOver) {
  for (const auto& c : kAvatarWithoutGenerator) {
    SCOPED_TRACE(c.text);
    // A fresh host and protocol for each row, so the count of one event below belongs to that
    // row's text.
    ProtocolHost host(Config(2));
    RtcInteractionProtocol protocol;
    protocol.Init(host.Sink(), host.engine()->config.orv_config, host.engine());
    // Start is deliberately left out after Connect; calling it would create the generator and
    // change the outcome.
    ASSERT_EQ(protocol.Connect(host.engine()->config.orv_config, 1), 0);
    EXPECT_EQ(protocol.UpdateResponseData(c.text), 0);
    const std::vector<SeenEvent> seen = host.record().All();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].via, "sink");
    EXPECT_EQ(seen[0].type, c.type);
    if (c.type == ConvEvent::kRTCMessage) {
      EXPECT_EQ(seen[0].sub_type, c.sub_type);
    }
    EXPECT_NE(seen[0].text.find(R"("seq_id")"), std::string::npos) << seen[0].text;
    // The host's own avatar change has no request to become without one.
    EXPECT_EQ(protocol.SendAvatarStateChanged(R"({"seq_id":"1","from_state":"2","to_state":"3"})"),
              kIntProInvalidJson);
    // Still one event: the refused avatar change added nothing to the record.
    EXPECT_EQ(host.record().All().size(), 1u);
    protocol.Release(false);
    host.DrainProbes();
  }
}

}  // namespace
}  // namespace redezur
