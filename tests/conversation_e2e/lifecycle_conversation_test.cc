// Whole conversation lifecycles through the public API against the
// simulated dialog service, one after another and side by side: a turn
// started right after Connect is taken, and Disconnect returns only once the
// host has the events that end the conversation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/base/sanitizers.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"

namespace redezur {
namespace {

using testing::DialogSimPeer;
using testing::E2eHost;
using testing::HostSeen;
using testing::IndexOf;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kLifecycleKey[] = "sk-Lifecycle-kestrum-0123456789abcdef";
constexpr int kLifecycleFrameBytes = 640;  // 20 ms at 16 kHz
constexpr int kLifecycleFramesPerTurn = 10;
// One simulator serves this many cycles: it rewrites its whole record after
// every connection.
constexpr int kCyclesPerSim = 100;
// The sequential count CI runs: 1,000 cycles took 96 to 116 s on a shared
// 8-core machine, too long for one CI case; the full count is run by hand
// with REDEZUR_LIFECYCLE_CYCLES=1000.
constexpr int kSequentialCycles = 200;
// Side by side, each Connect must still get its start within the library's
// 4 s: under a sanitizer or an emulator on a loaded 2-core machine 40 at
// once do not.
constexpr int kParallelConversations =
    testing::kSanitizedBuild || testing::kEmulatedBuild ? 10 : 40;

int SequentialCycles() {
  const char* text = std::getenv("REDEZUR_LIFECYCLE_CYCLES");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : kSequentialCycles;
}

std::string LifecycleScript() {
  return std::string(R"({"mode":3,"expect_token":")") + kLifecycleKey +
         R"(","replies":{"Start":[{"event":"Started"},)"
         R"({"event":"DialogStateChanged","state":"Listening"}],)"
         R"("SendSpeech":[{"event":"SpeechStarted"}],"StopSpeech":[{"event":"SpeechEnded"}]}})";
}

std::string LifecycleConfig(const DialogSimPeer& sim, const std::string& workspace) {
  return std::string(R"({"url":")") + sim.Url("/ws/v1/dialog") + R"(","ws_version":3,"apikey":")" +
         kLifecycleKey +
         R"(","app_id":"app-1","workspace_id":"ws-1","mode":"push_to_talk",)"
         R"("sample_rate":16000,"upstream":{"audio_format":"pcm","sample_rate":16000},)"
         R"("downstream":{"audio_format":"opus","sample_rate":16000},"recv_timeout":1500,)"
         R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false,)"
         R"("workspace":")" +
         workspace + R"(","log_level":"warning"})";
}

// What one cycle saw; empty `failure` when all was well.
struct CycleResult {
  std::string failure;
};

// Create, Connect, StartHumanSpeech at once, a little audio, StopHumanSpeech,
// Disconnect, DestroyConversation. The events are read the moment
// Disconnect returns, without waiting.
CycleResult RunCycle(const std::string& config) {
  CycleResult result;
  E2eHost host;
  Conversation* conversation = Conversation::CreateConversation(&E2eHost::OnEvent, nullptr, &host);
  if (conversation == nullptr) {
    result.failure = "no conversation";
    return result;
  }
  auto fail = [&result](const std::string& what, int code) {
    if (result.failure.empty()) result.failure = what + " returned " + std::to_string(code);
  };
  const int connected = conversation->Connect(config.c_str());
  if (connected != 0) fail("Connect", connected);
  if (connected == 0) {
    const int started = conversation->SetAction(kStartHumanSpeech);
    if (started != 0) fail("StartHumanSpeech right after Connect", started);
    const std::vector<unsigned char> frame(kLifecycleFrameBytes, 7);
    for (int i = 0; i < kLifecycleFramesPerTurn && started == 0; ++i) {
      const int sent = conversation->SendAudioData(frame.data(), frame.size(), kEncoderTypePcm);
      if (sent != 0) fail("SendAudioData", sent);
    }
    if (started == 0) {
      const int stopped = conversation->SetAction(kStopHumanSpeech);
      if (stopped != 0) fail("StopHumanSpeech", stopped);
    }
  }
  const int disconnected = conversation->Disconnect();
  const std::vector<HostSeen> events = host.Events();
  if (disconnected != 0) fail("Disconnect", disconnected);
  if (connected == 0 && result.failure.empty()) {
    const int gone = IndexOf(events, ConvEvent::kConnectionDisconnected);
    const int completed = IndexOf(events, ConvEvent::kConversationCompleted);
    if (gone < 0 || completed < 0) {
      result.failure = "Disconnect returned before the host had " +
                       std::string(gone < 0 ? "ConnectionDisconnected " : "") +
                       (completed < 0 ? "ConversationCompleted" : "");
    } else if (gone > completed) {
      result.failure = "ConversationCompleted came before ConnectionDisconnected";
    } else if (IndexOf(events, ConvEvent::kConversationCompleted, completed + 1) >= 0 ||
               IndexOf(events, ConvEvent::kConnectionDisconnected, gone + 1) >= 0) {
      result.failure = "an ending event came twice";
    }
  }
  const int destroyed = conversation->DestroyConversation();
  if (destroyed != 0) fail("DestroyConversation", destroyed);
  delete conversation;
  // Nothing reaches the host after the teardown.
  if (result.failure.empty() && host.Size() != events.size()) {
    result.failure = "events delivered after Disconnect returned";
  }
  return result;
}

// Every connection of the simulator opened a turn and ended with Stop.
void ExpectEveryTurnTaken(DialogSimPeer& sim, int connections) {
  sim.Stop();
  int turns = 0;
  for (int i = 0; i < connections; ++i) {
    const std::vector<std::string> names = testing::CommandNames(sim.Connection(i));
    const bool turn = std::count(names.begin(), names.end(), "SendSpeech") == 1 &&
                      std::count(names.begin(), names.end(), "StopSpeech") == 1;
    turns += turn ? 1 : 0;
    EXPECT_TRUE(turn) << "connection " << i << " has no whole turn";
  }
  EXPECT_EQ(turns, connections);
  EXPECT_TRUE(sim.Connection(connections).isNull()) << "more connections than cycles";
}

class LifecycleConversationTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(LifecycleConversationTest, SequentialCyclesTakeTheirTurnAndEndWithTheirEvents) {
  const int cycles = SequentialCycles();
  const auto t0 = Clock::now();
  int failed = 0;
  for (int batch = 0; batch * kCyclesPerSim < cycles; ++batch) {
    DialogSimPeer sim;
    ASSERT_TRUE(sim.Start(LifecycleScript())) << sim.error();
    const std::string config = LifecycleConfig(sim, dir_.path());
    const int in_batch = std::min(kCyclesPerSim, cycles - batch * kCyclesPerSim);
    for (int i = 0; i < in_batch; ++i) {
      const CycleResult result = RunCycle(config);
      if (!result.failure.empty()) {
        ++failed;
        ADD_FAILURE() << "cycle " << batch * kCyclesPerSim + i << ": " << result.failure;
      }
      // Also keeps the simulator's output pipe drained.
      EXPECT_TRUE(sim.WaitClosed(10000)) << "cycle " << batch * kCyclesPerSim + i;
    }
    ExpectEveryTurnTaken(sim, in_batch);
  }
  EXPECT_EQ(failed, 0) << "of " << cycles << " cycles";
  std::printf(
      "[ lifecycle ] %d sequential cycles took %lld ms\n", cycles,
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count()));
}

TEST_F(LifecycleConversationTest, ParallelCyclesTakeTheirTurnAndEndWithTheirEvents) {
  DialogSimPeer sim;
  ASSERT_TRUE(sim.Start(LifecycleScript())) << sim.error();
  const std::string config = LifecycleConfig(sim, dir_.path());
  std::vector<CycleResult> results(kParallelConversations);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kParallelConversations; ++i) {
    threads.emplace_back([&, i] {
      // All start together, so the connects and teardowns overlap.
      ++ready;
      while (ready.load() < kParallelConversations) std::this_thread::yield();
      results[static_cast<size_t>(i)] = RunCycle(config);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kParallelConversations; ++i) {
    EXPECT_TRUE(results[static_cast<size_t>(i)].failure.empty())
        << "conversation " << i << ": " << results[static_cast<size_t>(i)].failure;
    EXPECT_TRUE(sim.WaitClosed(10000)) << "connection " << i;
  }
  ExpectEveryTurnTaken(sim, kParallelConversations);
}

}  // namespace
}  // namespace redezur
