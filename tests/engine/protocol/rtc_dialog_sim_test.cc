// The RTC chain against the simulated service: a test host sends every
// request the protocol hands it over its own WebSocket connection and gives
// every service message back to the protocol.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/session/orv_session_base.h"
#include "engine/protocol/rtc_interaction_protocol.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_sim_test.h"
#include "testing/engine/protocol_host.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {
namespace {

using testing::ProtocolHost;

class RtcDialogSimTest : public testing::DialogSimTest {
 protected:
  // Sends the requests not sent yet, in order.
  void Relay() {
    const auto events = host_->record().All();
    for (; relayed_ < events.size(); ++relayed_) {
      const auto& e = events[relayed_];
      if (e.type != ConvEvent::kRTCMessage && e.type != ConvEvent::kOtherMessage) continue;
      ASSERT_GT(link_->SendFrame(1, e.text, convtrans::kFrameWhole), 0);
    }
  }
  // The link's reader: a quiet connection is waited on, so it runs on a
  // thread of its own and hands each text message over.
  void StartReader() {
    reader_ = std::thread([this] {
      for (;;) {
        std::vector<uint8_t> frame;
        convtrans::WsFrameHeader header;
        util::WebsocketFrame message;
        convtrans::WsFrameEvent event = convtrans::WsFrameEvent::kNone;
        int read = -1;
        try {
          read = link_->ReadFrame(&frame, &header, &message, &event);
        } catch (...) {
          read = -1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (read != 0 || event == convtrans::WsFrameEvent::kClose) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        if (event == convtrans::WsFrameEvent::kMessageComplete &&
            message.type == util::WebsocketFrame::kText) {
          texts_.emplace_back(message.data.begin(), message.data.end());
          cv_.notify_all();
        }
      }
    });
  }
  void StopReader() {
    if (!reader_.joinable()) return;
    link_->StopReading();
    reader_.join();
  }
  void TearDown() override {
    StopReader();
    DialogSimTest::TearDown();
  }
  // Hands the service's messages back until it has been quiet for a while.
  void Pump() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(600),
                     [this] { return !texts_.empty() || closed_; });
        if (texts_.empty()) return;
        text = std::move(texts_.front());
        texts_.pop_front();
      }
      EXPECT_EQ(protocol_->UpdateResponseData(text), 0);
    }
  }
  void Step() {
    Relay();
    Pump();
    Relay();  // what the service's messages made the protocol answer
  }

  std::unique_ptr<ProtocolHost> host_;
  std::unique_ptr<RtcInteractionProtocol> protocol_;
  std::unique_ptr<convtrans::WebSocketTcp> link_;
  size_t relayed_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};

TEST_F(RtcDialogSimTest, HostRelaysTheDialog) {
  ASSERT_TRUE(StartSim(R"({"expect_token":"tok-rtc-sim"})"));
  const std::string url = sim_.Url("/ws/v1/rtc");
  host_ = std::make_unique<ProtocolHost>(
      std::string(R"({"chain_mode":1,"mode":"duplex","ws_version":2,"rtc_version":1,"url":")") +
      url +
      R"(","token":"tok-rtc-sim","appkey":"ak-1","device_id":"dev-1","user_agent":"ua",)"
      R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false})");
  protocol_ = std::make_unique<RtcInteractionProtocol>();
  protocol_->Init(host_->Sink(), host_->engine()->config.orv_config, host_->engine());
  link_ = convtrans::WebSocketTcp::Connect(orvSessionBase::parseUrl(url, ""), -1, "tok-rtc-sim", 2,
                                           500, 1000, 1000, 600, "", nullptr, SimOptions());
  ASSERT_NE(link_, nullptr);
  StartReader();

  ASSERT_EQ(protocol_->Connect(host_->engine()->config.orv_config, 1), 0);
  ASSERT_EQ(protocol_->Start(host_->engine()->config.orv_config, 1), 0);
  Step();
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateStart);
  ASSERT_EQ(host_->policy()->connection_state.load(), 1);
  ASSERT_EQ(protocol_->SendHumanSpeech(), 0);
  Step();
  ASSERT_EQ(protocol_->StopHumanSpeech(), 0);
  Step();
  EXPECT_TRUE(host_->record().Wait(ConvEvent::kDataOutputCompleted, "sink", 1,
                                   std::chrono::milliseconds(100)));
  ASSERT_EQ(protocol_->Stop(), 0);
  Step();
  EXPECT_EQ(protocol_->GetSessionState(), kAcSessionStateStop);
  EXPECT_EQ(host_->policy()->connection_state.load(), 0);
  protocol_->Release(false);
  StopReader();
  link_.reset();

  const Json::Value record = sim_.Record(3000);
  EXPECT_EQ(testing::CommandNames(record),
            (std::vector<std::string>{"Start", "SendSpeech", "StopSpeech", "Stop"}));
  // The simulator's command checker knows the WebSocket chain's form only
  // (no final line feed, message ids); the RTC texts differ there by design.
  EXPECT_EQ(record["token_header"].asString(), "tok-rtc-sim");
}

}  // namespace
}  // namespace redezur
