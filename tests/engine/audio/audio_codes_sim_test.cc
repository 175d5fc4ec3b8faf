// What the audio calls answer through the public API against the simulated
// service: audio is taken whole (0) or refused with a code that says why,
// never answered 0 while it was dropped or cut.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversation/conv_engine.h"
#include "engine/conversation/interaction_protocol.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/modes/mode_table.h"
#include "engine/protocol/ws_interaction_protocol.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// The library's own policies and WebSocket protocol, whatever doubles an
// earlier test of this process installed.
void UseLibraryParts() {
  // Registers each built-in policy under its own name, then the WebSocket creator for the chain
  // mode. The creator also takes a null engine and passes a null handle on.
  size_t count = 0;
  const BuiltinPolicy* builtins = BuiltinPolicies(&count);
  for (size_t i = 0; i < count; ++i) PolicyFactory::Register(builtins[i].name, builtins[i].creator);
  InteractionProtocol::RegisterCreator(kChainModeWebsocket, [](ConvEngine* engine) {
    return std::unique_ptr<BaseInteractionProtocol>(
        new WsInteractionProtocol(engine != nullptr ? engine->handle : nullptr));
  });
}

void IgnoreEvent(ConvEvent*, void*) {}

class AudioCodesTest : public DialogSimTest {
 protected:
  void SetUp() override { UseLibraryParts(); }
  // Also runs when an ASSERT ends a test halfway, so it cleans up whatever conversation is left. A
  // test that deletes its conversation itself must set the pointer to null, or it is deleted twice
  // here.
  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->DestroyConversation();
      delete conversation_;
    }
    // SetUp replaced the registrations for the whole process; tests that run later with doubles
    // need them put back.
    if (DoublesInstalled()) RegisterDoubles();
  }
  // The extra text is bare JSON members without braces, such as "format":"opus". It goes in after
  // a comma, before the closing brace. The URL comes from the simulated service, so the tests
  // start that first.
  std::string Config(const std::string& extra = "") const {
    std::string json = R"({"url":")" + sim_.Url("/ws/v1/dialog") +
                       R"(","ws_version":1,"apikey":"key-1","app_id":"app-1",)"
                       R"("workspace_id":"ws-1","token":"tk-1","appkey":"ak-1",)"
                       R"("device_id":"dev-1","mode":"tap2talk","enable_aec_module":false,)"
                       R"("enable_vad_module":false,"enable_kws_module":false)";
    if (!extra.empty()) json += "," + extra;
    return json + "}";
  }
  // Both audio calls with the same buffer and length.
  std::vector<int> Both(const unsigned char* data, unsigned long length) {
    // A braced list is evaluated left to right, so the microphone call comes before the reference
    // call, and the codes stand in that order.
    return {conversation_->SendAudioData(data, length, kEncoderTypePcm),
            conversation_->SendRefData(data, length)};
  }

  LogCapture logs_;
  Conversation* conversation_ = nullptr;
};

// The service answers Start with Started and then the Listening state.
const char kListening[] = R"({"mode":1,"replies":{"Start":[{"event":"Started"},)"
                          R"({"event":"DialogStateChanged","state":"Listening"}]}})";

TEST_F(AudioCodesTest, EachCallAnswersWhatBecameOfItsAudio) {
  ASSERT_TRUE(StartSim(kListening));
  conversation_ = Conversation::CreateConversation(&IgnoreEvent, nullptr, nullptr);
  ASSERT_NE(conversation_, nullptr);
  const std::vector<unsigned char> frame(640, 7);
  // 10 x 2^20 is 10,485,760 bytes, a length that still fits an int, so it is the queue's size that
  // refuses it and not the INT_MAX check.
  const std::vector<unsigned char> ten_mb(10u << 20, 7);
  const std::vector<int> refused = {kNotInitialized, kNotInitialized};
  EXPECT_EQ(Both(frame.data(), frame.size()), refused) << "before Connect";

  ASSERT_EQ(conversation_->Connect(Config().c_str()), 0);
  struct Case {
    const char* name;
    const unsigned char* data;
    unsigned long length;
    int code;
  };
  // The lengths above INT_MAX are refused before their bytes are read.
  const Case cases[] = {
      {"one frame", frame.data(), frame.size(), kSuccess},
      {"no data", nullptr, 640, kInvalidParameters},
      {"no length", frame.data(), 0, kInvalidParameters},
      {"more than the queue holds", ten_mb.data(), ten_mb.size(), kInvalidParameters},
      {"2^31 bytes", frame.data(), 1ul << 31, kInvalidParameters},
      {"2^32 + 640 bytes, 640 once cut to int", frame.data(), (1ul << 32) + 640,
       kInvalidParameters},
      {"INT_MAX + 1 bytes", frame.data(), static_cast<unsigned long>(INT_MAX) + 1,
       kInvalidParameters},
  };
  // One connection serves all the cases. The lengths above INT_MAX come with a buffer of only 640
  // bytes, so reading them would run past its end. 2^32 + 640 cut to 32 bits is 640: a check made
  // after the cut would take it for one good frame and answer 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversation_->SendAudioData(c.data, c.length, kEncoderTypePcm), c.code);
  }

  ASSERT_EQ(conversation_->Disconnect(), 0);
  EXPECT_EQ(Both(frame.data(), frame.size()), refused) << "after Disconnect";
  // The object outlives DestroyConversation and must still answer; it is deleted only in TearDown,
  // which calls DestroyConversation once more.
  ASSERT_EQ(conversation_->DestroyConversation(), 0);
  EXPECT_EQ(Both(frame.data(), frame.size()), refused) << "after DestroyConversation";
}

TEST_F(AudioCodesTest, AfterAFailedConnectAudioIsRefused) {
  struct Case {
    const char* name;
    std::string script;
    std::string extra;
    int connect;  // what Connect answers
  };
  // The second case uses the script that lets a normal connect succeed, so only its configuration
  // can be the reason for the refusal.
  const Case cases[] = {
      {"service refuses the upgrade", R"({"mode":1,"reject_status":503})", "", kConnectFailed},
      // No rate the uplink is made for: refused before anything is built.
      {"opus at 1 Hz", kListening, R"("format":"opus","sample_rate":1)", kInvalidParameters},
  };
  const std::vector<unsigned char> frame(640, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own service and conversation, both gone by the end of the loop body, so no
    // state of one failed connect reaches the next.
    ASSERT_TRUE(StartSim(c.script));
    conversation_ = Conversation::CreateConversation(&IgnoreEvent, nullptr, nullptr);
    ASSERT_NE(conversation_, nullptr);
    EXPECT_EQ(conversation_->Connect(Config(c.extra).c_str()), c.connect);
    EXPECT_EQ(Both(frame.data(), frame.size()),
              (std::vector<int>{kNotInitialized, kNotInitialized}));
    conversation_->Disconnect();
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    delete conversation_;
    // Keeps TearDown from deleting it again after the last case.
    conversation_ = nullptr;
    sim_.Stop();
  }
}

}  // namespace
}  // namespace testing
}  // namespace redezur
