#ifndef REDEZUR_FUZZ_WS_FUZZ_HOST_H
#define REDEZUR_FUZZ_WS_FUZZ_HOST_H

// Conversations on the WebSocket chain against the loopback service, one
// per policy and protocol mode, each on its own path. A conversation is
// made when first asked for and made anew once it has dropped (a fuzzed
// Stopped, failure or close); all are torn down at the exit. A waited call
// that runs out is a dead engine thread: the target aborts. With
// WS_FUZZ_DEBUG set, the library logs at info level to stderr.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_loader_support.h"
#include "platform/android_log.h"
#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "ws_fuzz_service.h"

namespace ws_fuzz {

// A policy's mode and the local engines it needs (the starter workspace's
// detector and spotter).
struct Policy {
  const char* mode;
  const char* engines;
};

constexpr Policy kPolicies[] = {
    {"tap2talk", R"("enable_vad_module":false,"enable_kws_module":false)"},
    {"push2talk", R"("enable_vad_module":false,"enable_kws_module":false)"},
    {"duplex", R"("enable_vad_module":true,"enable_kws_module":false)"},
    {"mix_kws_duplex", R"("enable_vad_module":true,"enable_kws_module":true,)"
                       R"("key_words_spotting_attributes":{"word_list":[{"name":"ba"}]})"},
    {"cloud_duplex", R"("enable_vad_module":false,"enable_kws_module":false)"},
    {"full_duplex", R"("enable_vad_module":true,"enable_kws_module":false)"},
    {"tap2talk_once", R"("enable_vad_module":false,"enable_kws_module":false)"},
};
constexpr int kPolicyCount = sizeof kPolicies / sizeof kPolicies[0];
// Each policy in protocol modes 1, 2 and 3.
constexpr int kSlots = kPolicyCount * 3;

inline const Policy& PolicyOf(int slot) { return kPolicies[slot / 3]; }
inline int ProtocolModeOf(int slot) { return slot % 3 + 1; }

// The starter workspace, made once in this process's scratch folder.
inline const std::string& Workspace() {
  static const std::string dir = [] {
    const std::string made = fuzz_loader::ScratchDir() + "/workspace";
    const char* argv[] = {"/usr/bin/python3", REDEZUR_FUZZ_WORKSPACE_TOOL, made.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
            0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "ws_fuzz: the starter workspace could not be made\n");
      std::abort();
    }
    return made;
  }();
  return dir;
}

class Host {
 public:
  Host() {
    const bool debug = std::getenv("WS_FUZZ_DEBUG") != nullptr;
    redezur::platform::SetAndroidLogToStderr(debug);
    redezur::logsdk::Log::SetLevel(debug ? redezur::logsdk::Log::kInfo
                                         : redezur::logsdk::Log::kError);
  }

  // The connected conversation of a slot, made or remade as needed.
  redezur::Conversation* Get(int slot) {
    Slot& s = slots_[slot];
    if (s.conversation != nullptr && s.peer != nullptr && s.peer->open() &&
        s.conversation->GetState(redezur::kStateTypeConnection) == 1) {
      return s.conversation;
    }
    const std::string path = "/ws/v1/fuzz" + std::to_string(slot);
    if (s.conversation != nullptr) {
      delete s.conversation;
      s.conversation = nullptr;
      // The ended threads free their per-thread looper slot only after the
      // join has returned; a leak check racing that would report it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Service& service = Service::Get();
    service.Forget(path);
    s.peer.reset();
    s.conversation = redezur::Conversation::CreateConversation(&Host::OnEvent, nullptr, nullptr);
    const std::string config = Config(slot, service.port(), path);
    const int code = s.conversation->Connect(config.c_str());
    if (code != 0) {
      std::fprintf(stderr, "ws_fuzz: %s in mode %d does not connect (%d)\n", PolicyOf(slot).mode,
                   ProtocolModeOf(slot), code);
      std::abort();
    }
    s.peer = service.WaitFor(path, std::chrono::seconds(10));
    if (s.peer == nullptr || !s.peer->WaitStarted(std::chrono::seconds(10))) {
      std::fprintf(stderr, "ws_fuzz: %s in mode %d is not started\n", PolicyOf(slot).mode,
                   ProtocolModeOf(slot));
      std::abort();
    }
    // Started and Listening reach the policy on the receive thread.
    s.peer->Sync();
    for (int waited = 0; waited < 10000; ++waited) {
      if (s.conversation->GetState(redezur::kStateTypeConnection) == 1) {
        // The exit handlers run in the reverse order of their making:
        // registered once the first conversation is up, this one runs
        // before those of the libraries it started (OpenSSL's frees what
        // the keep-alive thread still uses).
        static const bool registered = std::atexit(&Host::TearDownAtExit) == 0;
        (void)registered;
        return s.conversation;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "ws_fuzz: %s in mode %d does not start\n", PolicyOf(slot).mode,
                 ProtocolModeOf(slot));
    std::abort();
  }

  // The service's end of the slot's connection (after Get).
  Peer& peer(int slot) { return *slots_[slot].peer; }

  // The engine thread must still answer a waited call.
  void CheckAlive(int slot) {
    redezur::Conversation* conversation = slots_[slot].conversation;
    if (conversation->UpdateMessage(R"({"type":"update_local_modules"})") ==
        redezur::kWaitTimeout) {
      std::fprintf(stderr, "ws_fuzz: the engine thread no longer answers\n");
      std::abort();
    }
  }

 private:
  struct Slot {
    redezur::Conversation* conversation = nullptr;
    std::shared_ptr<Peer> peer;
  };

  static std::string Config(int slot, int port, const std::string& path) {
    return std::string(R"({"chain_mode":0,"mode":")") + PolicyOf(slot).mode + R"(","ws_version":)" +
           std::to_string(ProtocolModeOf(slot)) + R"(,"url":"ws://127.0.0.1:)" +
           std::to_string(port) + path +
           R"(","token":"tok","appkey":"ak","apikey":"sk","app_id":"app",)"
           R"("workspace_id":"ws","device_id":"dev","format":"pcm","sample_rate":16000,)"
           R"("enable_aec_module":false,)" +
           PolicyOf(slot).engines + R"(,"workspace":")" + Workspace() + R"("})";
  }

  static void OnEvent(redezur::ConvEvent*, void*) {}

  static void TearDownAtExit();

  Slot slots_[kSlots];
};

inline Host& TheHost() {
  static Host* host = new Host();  // torn down by TearDownAtExit
  return *host;
}

inline void Host::TearDownAtExit() {
  for (Slot& s : TheHost().slots_) {
    delete s.conversation;
    s.conversation = nullptr;
  }
}

}  // namespace ws_fuzz

#endif  // REDEZUR_FUZZ_WS_FUZZ_HOST_H
