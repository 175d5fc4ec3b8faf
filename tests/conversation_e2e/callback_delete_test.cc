// A host that deletes its Conversation from inside its own callback, the
// natural place to free things once the conversation has ended: whatever
// call of it is still inside the library leaves without touching freed
// memory, the host hears nothing more, and the teardown leaves no thread
// and no descriptor behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conversation.h"
#include "testing/base/process_resources.h"
#include "testing/dialog/dialog_sim_peer.h"

namespace redezur {
namespace {

using testing::DialogSimPeer;

const char kDeleteKey[] = "sk-CallbackDelete-kestrum-0123456789abcdef";

// Where the host deletes its conversation.
enum class DeleteIn { kEvent, kLogLine };
// What the host thread does after creating it.
enum class HostCalls { kConnect, kConnectThenDisconnect };

struct DeleteCase {
  const char* name;
  const char* start_replies;  // the service's answer to Start
  DeleteIn where;
  int event_type;        // kEvent: the event that deletes
  int dialog_state;      // kEvent on DialogStateChanged: its state, else -1
  const char* log_text;  // kLogLine: a line holding this deletes
  HostCalls calls;
};

// The host: deletes its conversation once, from inside the callback that
// sees the chosen event or line, and counts what reaches it afterwards.
struct DeletingHost {
  const DeleteCase* which = nullptr;
  std::atomic<Conversation*> conversation{nullptr};
  std::atomic<bool> deleted{false};
  std::atomic<int> events_after{0};
  std::atomic<int> logs_after{0};

  void DeleteOnce() {
    Conversation* c = conversation.exchange(nullptr);
    if (c == nullptr) return;
    delete c;
    deleted = true;
  }
  static void OnEvent(ConvEvent* event, void* user) {
    DeletingHost* self = static_cast<DeletingHost*>(user);
    if (self->deleted) {
      ++self->events_after;
      return;
    }
    const DeleteCase& c = *self->which;
    if (c.where != DeleteIn::kEvent || event->GetMsgType() != c.event_type) return;
    if (c.dialog_state >= 0 && event->GetDialogStateChanged() != c.dialog_state) return;
    self->DeleteOnce();
  }
  static void OnLog(ConvLogLevel, const char* line, void* user) {
    DeletingHost* self = static_cast<DeletingHost*>(user);
    if (self->deleted) {
      ++self->logs_after;
      return;
    }
    const DeleteCase& c = *self->which;
    if (c.where == DeleteIn::kLogLine && line != nullptr && std::strstr(line, c.log_text)) {
      self->DeleteOnce();
    }
  }
};

std::string Script(const char* start_replies) {
  return std::string(R"({"mode":3,"expect_token":")") + kDeleteKey + R"(","replies":{"Start":)" +
         start_replies + "}}";
}

std::string Config(const DialogSimPeer& sim) {
  return std::string(R"({"url":")") + sim.Url("/ws/v1/dialog") + R"(","ws_version":3,"apikey":")" +
         kDeleteKey +
         R"(","app_id":"app-1","workspace_id":"ws-1","mode":"push_to_talk",)"
         R"("sample_rate":16000,"upstream":{"audio_format":"pcm","sample_rate":16000},)"
         R"("downstream":{"audio_format":"pcm","sample_rate":16000},)"
         R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false,)"
         R"("log_level":"info"})";
}

constexpr char kStartedListening[] =
    R"([{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}])";

const DeleteCase kDeleteCases[] = {
    // Disconnect is inside, waiting for the callback to take its events.
    {"InConnectionDisconnectedDuringDisconnect", kStartedListening, DeleteIn::kEvent,
     ConvEvent::kConnectionDisconnected, -1, nullptr, HostCalls::kConnectThenDisconnect},
    // Connect is inside, waiting for the service's start.
    {"InConnectionConnectedDuringConnect",
     R"([{"delay_ms":300},{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}])",
     DeleteIn::kEvent, ConvEvent::kConnectionConnected, -1, nullptr, HostCalls::kConnect},
    // No call inside: the service's own event, well after Connect returned.
    {"InALaterServiceEventWithNoCallInside",
     R"([{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"},)"
     R"({"delay_ms":600},{"event":"DialogStateChanged","state":"Thinking"}])",
     DeleteIn::kEvent, ConvEvent::kDialogStateChanged, kDialogThinking, nullptr,
     HostCalls::kConnect},
    // The log callback runs on the host's own thread inside Connect.
    {"InTheLogCallbackOnTheHostThreadDuringConnect", kStartedListening, DeleteIn::kLogLine, -1, -1,
     "Connect done", HostCalls::kConnect},
};

class CallbackDeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(CallbackDeleteTest, FreesNothingInUseAndLeavesNothingBehind) {
  const DeleteCase& c = GetParam();
  DialogSimPeer sim;
  ASSERT_TRUE(sim.Start(Script(c.start_replies))) << sim.error();
  const std::string config = Config(sim);
  // A first whole conversation, so that what the process keeps for good
  // (the log's and the resolver's own) is counted in the baseline.
  {
    Conversation* warm =
        Conversation::CreateConversation([](ConvEvent*, void*) {}, nullptr, nullptr);
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(warm->Connect(config.c_str()), 0);
    warm->Disconnect();
    delete warm;
  }
  ASSERT_TRUE(sim.WaitClosed(10000));
  const int threads = testing::ThreadCount();
  const int descriptors = testing::OpenDescriptorCount();

  DeletingHost host;
  host.which = &c;
  Conversation* conversation =
      Conversation::CreateConversation(&DeletingHost::OnEvent, &DeletingHost::OnLog, &host);
  ASSERT_NE(conversation, nullptr);
  host.conversation = conversation;
  // The host thread's calls; the object may be gone once each returns.
  const int connected = conversation->Connect(config.c_str());
  if (c.calls == HostCalls::kConnectThenDisconnect) {
    ASSERT_EQ(connected, 0);
    ASSERT_FALSE(host.deleted) << "deleted before Disconnect";
    EXPECT_EQ(conversation->Disconnect(), 0) << "the teardown worked";
  }
  // The deleting callback may still be ahead (the later service event).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!host.deleted && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(host.deleted) << "the callback that deletes never came (Connect gave " << connected
                            << ")";
  EXPECT_TRUE(testing::WaitForResourcesAtMost(threads, descriptors, 20000))
      << testing::ThreadCount() << " threads and " << testing::OpenDescriptorCount()
      << " descriptors left, " << threads << " and " << descriptors << " before";
  EXPECT_EQ(host.events_after.load(), 0) << "events reached the host after its delete";
  EXPECT_EQ(host.logs_after.load(), 0) << "log lines reached the host after its delete";
  EXPECT_TRUE(sim.WaitClosed(10000)) << "the connection was not closed";
}

INSTANTIATE_TEST_SUITE_P(Cases, CallbackDeleteTest, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
