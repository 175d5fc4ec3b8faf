// Create, connect, disconnect and destroy a thousand times: every teardown
// returns with the host's last events delivered, and leaves no thread and
// no descriptor behind, even where a loaded machine made a teardown wait run
// out (the sanitizer builds check the memory).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/base/process_resources.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// The event types one conversation's host received.
struct LoadHost {
  std::mutex mutex;
  std::vector<int> types;
  static void OnEvent(ConvEvent* event, void* user) {
    LoadHost* self = static_cast<LoadHost*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->types.push_back(event->GetMsgType());
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(mutex);
    return types;
  }
};

TEST(LifecycleLoadTest, ThousandCreateConnectDisconnectDestroyCycles) {
  InstallDoubles();
  GetControl().Reset();
  GetControl().open_uplink = true;
  LogCapture logs;
  // The set-up starts several threads; on a loaded machine that can outlast
  // the default 4 s bound of the first wait, which is not what this checks.
  const std::string config = TestConfig(R"("format":"pcm","sample_rate":16000,"init_timeout":30)");
  const unsigned char audio[640] = {1, 2, 3};
  // ThreadSanitizer starts its own thread at the first thread made: before
  // the count, or it counts as one the cycles left.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  const int descriptors_before = OpenDescriptorCount();
  int timed_out_cycles = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    LoadHost host;
    Conversation* conversation =
        Conversation::CreateConversation(&LoadHost::OnEvent, nullptr, &host);
    ASSERT_NE(conversation, nullptr);
    ASSERT_EQ(conversation->Connect(config.c_str()), 0) << "cycle " << cycle << "\n" << logs.Text();
    ASSERT_EQ(conversation->SendAudioData(audio, sizeof(audio), kEncoderTypePcm), 0);
    ASSERT_EQ(conversation->Disconnect(), 0) << "cycle " << cycle;
    // Delivered before Disconnect returned, once each, in this order.
    const std::vector<int> types = host.Types();
    const auto gone = std::find(types.begin(), types.end(), ConvEvent::kConnectionDisconnected);
    const auto completed = std::find(types.begin(), types.end(), ConvEvent::kConversationCompleted);
    ASSERT_NE(completed, types.end()) << "cycle " << cycle;
    ASSERT_LT(gone, completed) << "cycle " << cycle;
    EXPECT_EQ(std::count(types.begin(), types.end(), ConvEvent::kConversationCompleted), 1)
        << "cycle " << cycle;
    ASSERT_EQ(conversation->DestroyConversation(), 0) << "cycle " << cycle;
    delete conversation;
    if (cycle % 100 == 99) {
      // A starved thread can outlast a teardown wait (the 1 s audio release
      // above all); what such a cycle left must be gone all the same.
      if (logs.Contains("wait MSG_") || logs.Contains("release timeout")) ++timed_out_cycles;
      EXPECT_TRUE(WaitForResourcesAtMost(threads_before, descriptors_before))
          << "cycles up to " << cycle << ": " << ThreadCount() - threads_before << " threads and "
          << OpenDescriptorCount() - descriptors_before << " descriptors left";
      logs.Clear();  // keep the capture small
      GetControl().Reset();
      GetControl().open_uplink = true;
    }
  }
  std::printf("[ lifecycle ] %d of 10 hundreds of cycles had a teardown wait run out\n",
              timed_out_cycles);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
