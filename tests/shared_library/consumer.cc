// A host program built only against an installed copy of the library: it
// derives from OrvToken (needs the class's type information and virtual
// table) and keeps a copy of an event (needs the copy constructor and the
// destructor).
#include <redezur/conv_event.h>
#include <redezur/conversation.h>
#include <redezur/orv_token.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace {

class HostToken : public redezur::OrvToken {
 public:
  ~HostToken() override { destroyed = true; }
  static bool destroyed;
};
bool HostToken::destroyed = false;

std::mutex g_mutex;
std::unique_ptr<redezur::ConvEvent> g_kept;

void KeepEvent(redezur::ConvEvent* event, void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kept) g_kept.reset(new redezur::ConvEvent(*event));
}

}  // namespace

int main() {
  {
    std::unique_ptr<redezur::OrvToken> token(new HostToken());
    const redezur::OrvToken& held = *token;
    if (typeid(held) != typeid(HostToken) || dynamic_cast<HostToken*>(token.get()) == nullptr) {
      std::fprintf(stderr, "the derived token lost its type\n");
      return 1;
    }
    token->setDomain("127.0.0.1:1");
  }
  if (!HostToken::destroyed) {
    std::fprintf(stderr, "the derived destructor did not run\n");
    return 1;
  }
  // A connect to a closed port: the failure reaches the callback as an event.
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&KeepEvent, nullptr, nullptr);
  const int connected = conversation->Connect(
      R"({"url":"ws://127.0.0.1:1/ws","apikey":"k","app_id":"a","workspace_id":"w",)"
      R"("mode":"push_to_talk","enable_vad_module":false,"enable_aec_module":false,)"
      R"("enable_kws_module":false,"log_level":"none"})");
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_kept) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  delete conversation;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kept) {
    std::fprintf(stderr, "no event reached the host (connect %d)\n", connected);
    return 1;
  }
  redezur::ConvEvent copy(*g_kept);
  std::printf("connect %d, kept event type %d\n", connected, static_cast<int>(copy.GetMsgType()));
  g_kept.reset();
  return 0;
}
