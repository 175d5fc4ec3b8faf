#ifndef REDEZUR_FUZZ_RTC_FUZZ_HOST_H
#define REDEZUR_FUZZ_RTC_FUZZ_HOST_H

// One conversation on the RTC chain for the conversation targets: the
// fuzzer is its host, so no service and no socket are needed. Once the
// conversation has dropped (a fuzzed Stopped or failure) it is made anew.
// A waited call that runs out is a dead engine thread: the target aborts.

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/android_log.h"
#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "service_fuzz_texts.h"

namespace rtc_fuzz {

// Protocol mode 2 (rtc_version 1) or the task protocol of mode 3.
inline std::string Config(int mode) {
  const std::string versions =
      mode == 3 ? R"("ws_version":3,"rtc_version":3,)" : R"("ws_version":2,"rtc_version":1,)";
  return R"({"chain_mode":1,"mode":"tap_to_talk",)" + versions +
         R"("url":"ws://127.0.0.1:9/ws/v1/rtc","token":"tok","appkey":"ak","apikey":"sk",)"
         R"("app_id":"app","workspace_id":"ws","device_id":"dev","format":"pcm",)"
         R"("sample_rate":16000,"enable_vad_module":false,"enable_aec_module":false,)"
         R"("enable_kws_module":false})";
}

class Host {
 public:
  explicit Host(int mode) : mode_(mode) {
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_task_id_.clear();
    }
    conversation_ = redezur::Conversation::CreateConversation(&Host::OnEvent, nullptr, this);
    if (conversation_->Connect(Config(mode_).c_str()) != 0) {
      std::fprintf(stderr, "rtc_fuzz: the conversation does not connect\n");
      std::abort();
    }
    // The Start reaches the host as an RTC message; the service's answer
    // comes back through GetResponse, from the host's own thread.
    std::string task_id;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !start_task_id_.empty(); });
      task_id = start_task_id_;
    }
    using service_fuzz::ServiceTexts;
    conversation_->GetResponse(ServiceTexts::Event(mode_, "Started", task_id).c_str());
    conversation_->GetResponse(
        ServiceTexts::Event(mode_, "DialogStateChanged", task_id, "Listening").c_str());
    for (int waited = 0; waited < 5000; ++waited) {
      if (conversation_->GetState(redezur::kStateTypeConnection) == 1) return conversation_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "rtc_fuzz: the conversation does not start\n");
    std::abort();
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
  static void OnEvent(redezur::ConvEvent* event, void* user) {
    if (event->GetMsgType() != redezur::ConvEvent::kRTCMessage ||
        event->GetSubMsgType() != redezur::ConvEvent::kStart) {
      return;
    }
    Json::Value root;
    const std::string text = event->GetAllResponse() != nullptr ? event->GetAllResponse() : "";
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string id = "t1";
    if (reader->parse(text.data(), text.data() + text.size(), &root, nullptr) && root.isObject() &&
        root["header"].isObject() && root["header"]["task_id"].isString()) {
      id = root["header"]["task_id"].asString();
    }
    auto* self = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->start_task_id_ = id;
    self->cv_.notify_all();
  }

  const int mode_;
  redezur::Conversation* conversation_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string start_task_id_;
};

// The host of protocol mode 2 or 3.
inline Host& TheHost(int mode = 2) {
  // Left to the process exit: no teardown race.
  static Host* hosts[] = {new Host(2), new Host(3)};
  return *hosts[mode == 3 ? 1 : 0];
}

}  // namespace rtc_fuzz

#endif  // REDEZUR_FUZZ_RTC_FUZZ_HOST_H
