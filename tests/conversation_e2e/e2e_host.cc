#include "conversation_e2e/e2e_host.h"

namespace redezur {
namespace testing {

void E2eHost::OnEvent(ConvEvent* event, void* user) {
  E2eHost* self = static_cast<E2eHost*>(user);
  HostSeen seen;
  seen.type = event->GetMsgType();
  if (seen.type == ConvEvent::kDialogStateChanged)
    seen.dialog_state = event->GetDialogStateChanged();
  const char* text = event->GetAllResponse();
  if (text != nullptr) seen.text = text;
  seen.status = event->GetStatusCode();
  const char* error = event->GetErrorMessage();
  if (error != nullptr) seen.error = error;
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (seen.type == ConvEvent::kBinary) {
    seen.bytes = static_cast<size_t>(event->GetBinaryDataSize());
    if (seen.bytes > 0) self->pcm_.append(event->GetBinaryDataInChar(), seen.bytes);
  }
  self->events_.push_back(std::move(seen));
  self->cv_.notify_all();
}

void E2eHost::OnLog(ConvLogLevel level, const char* line, void* user) {
  E2eHost* self = static_cast<E2eHost*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->logs_.emplace_back(line != nullptr ? line : "");
  self->log_levels_.push_back(static_cast<int>(level));
}

bool E2eHost::WaitFor(int type, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const HostSeen& e : events_) n += e.type == type ? 1 : 0;
    return n >= count;
  });
}

bool E2eHost::WaitForDialog(int state, size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].type == ConvEvent::kDialogStateChanged && events_[i].dialog_state == state) {
        return true;
      }
    }
    return false;
  });
}

std::vector<HostSeen> E2eHost::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t E2eHost::Count(int type) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const HostSeen& e : events_) n += e.type == type ? 1 : 0;
  return n;
}

size_t E2eHost::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::string E2eHost::Pcm() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pcm_;
}

std::vector<std::string> E2eHost::Logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<HostLogLine> E2eHost::LogLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostLogLine> lines;
  for (size_t i = 0; i < logs_.size(); ++i) lines.push_back({log_levels_[i], logs_[i]});
  return lines;
}

int IndexOf(const std::vector<HostSeen>& events, int type, size_t from) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].type == type) return static_cast<int>(i);
  }
  return -1;
}

ModeNames NamesOf(int ws_version) {
  if (ws_version == 1) {
    return {"SendHumanSpeech",    "StopHumanSpeech",     "CancelHumanSpeech",
            "HumanSpeakingEnded", "HumanSpeakingDetail", "RespondingDetail"};
  }
  const char* cancel = ws_version == 2 ? "StopSpeech" : "CancelSpeech";
  return {"SendSpeech", "StopSpeech", cancel, "SpeechEnded", "SpeechContent", "RespondingContent"};
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace testing
}  // namespace redezur
