/*
 * Routes log pieces into one mutex-guarded vector from construction to destruction and lets a test
 * copy, search or clear what has arrived. The hook and the readers take the same mutex, so pieces
 * may come in from other threads while a test looks at them.
 */
#include "testing/base/log_capture.h"

#include "platform/android_log.h"

namespace redezur {
namespace testing {

LogCapture::LogCapture(bool quiet) : state_(new State) {
  // The hook keeps this raw pointer, so the destructor has to unregister it before state_ is
  // released.
  State* state = state_.get();
  platform::SetAndroidLogCapture(
      [state](int priority, const std::string& tag, const std::string& text) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->pieces.push_back({priority, tag, text});
      });
  if (quiet) platform::SetAndroidLogToStderr(false);
}

LogCapture::~LogCapture() {
  platform::SetAndroidLogCapture(nullptr);
  platform::SetAndroidLogToStderr(true);
}

std::vector<LogCapture::Piece> LogCapture::Pieces() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pieces;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::string all;
  for (const auto& p : state_->pieces) {
    all += p.tag;
    all += ' ';
    all += p.text;
    all += '\n';
  }
  return all;
}

bool LogCapture::Contains(const std::string& needle) const {
  return Text().find(needle) != std::string::npos;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->pieces.clear();
}

}  // namespace testing
}  // namespace redezur
