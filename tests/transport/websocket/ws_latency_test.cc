// Ping/pong latency bookkeeping and the synthesised network-status message.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <thread>

#include "testing/transport/ws_test_peers.h"
#include "transport/websocket/latency_stats.h"
#include "transport/websocket/web_socket_agent.h"

namespace convtrans {
namespace {

TEST(WsLatencyStatsTest, PongsPairWithTheOnlyOutstandingPing) {
  LatencyStats stats;
  EXPECT_EQ(stats.TakeAverageLatency(), 0u);
  stats.SetPongReceived(100);  // no ping: nothing to measure
  EXPECT_EQ(stats.TakeAverageLatency(), 0u);
  stats.AddPingSent(1000);
  stats.SetPongReceived(1030);
  stats.AddPingSent(2000);
  stats.SetPongReceived(2050);
  EXPECT_EQ(stats.TakeAverageLatency(), 40u);
  EXPECT_EQ(stats.TakeAverageLatency(), 0u) << "emptied after a result";
  // Two outstanding pings: the pong cannot be matched, the list is dropped.
  stats.AddPingSent(3000);
  stats.AddPingSent(3100);
  stats.SetPongReceived(3150);
  EXPECT_EQ(stats.TakeAverageLatency(), 0u);
}

struct ModeCase {
  int mode;
};

class WsNetworkStatusTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WsNetworkStatusTest, AnsweredPingYieldsTheModesMessage) {
  redezur::testing::WsPeer peer;
  ASSERT_TRUE(peer.Start("ws_raw_peer.py", {"pongs"}));
  WebSocketUrl url;
  ASSERT_TRUE(MakeWebSocketUrl("ws", "127.0.0.1", peer.port(), "", &url));
  auto conn =
      WebSocketTcp::Connect(url, -1, "tok", GetParam().mode, 1000, 1000, 1000, 1000, "", nullptr);
  ASSERT_TRUE(conn);
  WebSocketTcp* raw = conn.get();
  engine::webSocketAgent agent(std::move(conn));
  redezur::testing::FrameRecorder recorder;
  agent.SetHandler(&recorder, nullptr);
  agent.Start();
  // Let the unsolicited pong pass first: it must produce nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder.Frames().empty());
  // Noted before the ping goes out: a test thread held up after the send
  // would note it late, or after the pong, on a loaded machine.
  raw->latency_stats().AddPingSent(LatencyStats::NowMs());
  ASSERT_EQ(agent.Ping(), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  auto frame = recorder.Frames()[0];
  EXPECT_EQ(frame.type, 1);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(redezur::testing::FrameText(frame), root));
  EXPECT_GE(root["payload"]["latency"].asUInt64(), 15u);
  if (GetParam().mode == 3) {
    EXPECT_EQ(root["payload"]["output"]["event"].asString(), "NetworkStatus");
    EXPECT_EQ(root["header"]["status_code"].asInt(), 200);
    EXPECT_EQ(root["header"]["status_name"].asString(), "Success");
    EXPECT_EQ(root["header"]["request_id"].asString().size(), 32u);
  } else {
    EXPECT_EQ(root["header"]["name"].asString(), "NetworkStatus");
    EXPECT_EQ(root["header"]["namespace"].asString(), "VoiceChat");
    EXPECT_EQ(root["header"]["status_text"].asString(), "Gateway:SUCCESS:Success.");
    EXPECT_EQ(root["header"]["status"].asInt(), 20000000);
  }
  agent.Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, WsNetworkStatusTest, ::testing::Values(ModeCase{1}, ModeCase{3}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return "mode" + std::to_string(info.param.mode);
                         });

}  // namespace
}  // namespace convtrans
