#ifndef REDEZUR_FUZZ_RTC_FUZZ_HOST_H
#define REDEZUR_FUZZ_RTC_FUZZ_HOST_H

// One conversation on the RTC chain for the conversation targets: the
// fuzzer is its host, so no service and no socket are needed. Once the
// conversation has dropped (a fuzzed Stopped or failure) it is made anew.
// A waited call that runs out is a dead engine thread: the target aborts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/android_log.h"
#include "redezur/conv_types.h"
#include "redezur/conversation.h"
#include "redezur/log.h"

namespace rtc_fuzz {

inline const char* Config() {
  return R"({"chain_mode":1,"mode":"tap_to_talk","ws_version":2,"rtc_version":1,)"
         R"("url":"ws://127.0.0.1:9/ws/v1/rtc","token":"tok","appkey":"ak","apikey":"sk",)"
         R"("app_id":"app","workspace_id":"ws","device_id":"dev","format":"pcm",)"
         R"("sample_rate":16000,"enable_vad_module":false,"enable_aec_module":false,)"
         R"("enable_kws_module":false})";
}

inline const char* StartedText() {
  return R"({"header":{"name":"Started","namespace":"VoiceChat","message_id":"m1",)"
         R"("status":20000000,"status_text":"ok","task_id":"t1"},"payload":{"dialog_id":"d1"}})";
}

class Host {
 public:
  Host() {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  }
  ~Host() { delete conversation_; }

  // A connected conversation, made or remade as needed.
  redezur::Conversation* Get() {
    if (conversation_ != nullptr && conversation_->GetState(redezur::kStateTypeConnection) == 1) {
      return conversation_;
    }
    if (conversation_ != nullptr) {
      delete conversation_;
      // The ended threads free their per-thread looper slot only after the
      // join has returned; a leak check racing that would report it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    conversation_ = redezur::Conversation::CreateConversation(nullptr, nullptr, nullptr);
    if (conversation_->Connect(Config()) != 0) {
      std::fprintf(stderr, "rtc_fuzz: the conversation does not connect\n");
      std::abort();
    }
    conversation_->GetResponse(StartedText());
    return conversation_;
  }

  // The engine thread must still answer a waited call.
  void CheckAlive() {
    const int code = conversation_->UpdateMessage(R"({"type":"update_local_modules"})");
    if (code == redezur::kWaitTimeout) {
      std::fprintf(stderr, "rtc_fuzz: the engine thread no longer answers\n");
      std::abort();
    }
  }

 private:
  redezur::Conversation* conversation_ = nullptr;
};

inline Host& TheHost() {
  static Host* host = new Host();  // left to the process exit: no teardown race
  return *host;
}

}  // namespace rtc_fuzz

#endif  // REDEZUR_FUZZ_RTC_FUZZ_HOST_H
