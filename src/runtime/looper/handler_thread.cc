/*
 * Runs an EasyLooper on a thread of its own: Start launches the thread and waits until ReadyToRun
 * has published a looper or its failure under mutex_, then ThreadLoop polls that looper once per
 * call.
 */
#include "runtime/looper/handler_thread.h"

#include <chrono>

namespace redezur {
namespace {

constexpr auto kLooperWait = std::chrono::seconds(3);

}  // namespace

HandlerThread::HandlerThread(const char* name) : thread_name_(name ? name : "") {}

int HandlerThread::Start(const std::shared_ptr<HandlerThread>& self) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (IsRunning()) return 1;
  looper_ready_ = false;
  looper_ok_ = false;
  looper_.reset();
  SetHoldSelf(self);
  int rc = Run(thread_name_.c_str(), 0);
  if (rc != 0) return rc;
  bool ready = cv_.wait_for(lock, kLooperWait, [this] { return looper_ready_; });
  if (ready && looper_ok_) return 0;
  // RequestExit locks mutex_ itself, and a std::mutex must not be locked twice by one thread.
  lock.unlock();
  RequestExit();
  return 1;
}

std::shared_ptr<EasyLooper> HandlerThread::GetLooper() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsRunning()) return nullptr;
  return looper_;
}

void HandlerThread::RequestExit() {
  NThread::RequestExit();
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    looper = looper_;
  }
  // Without this, a PollOnce(-1) with an empty queue would go on blocking after the exit request.
  if (looper) looper->Wake();
}

int HandlerThread::ReadyToRun() {
  std::shared_ptr<EasyLooper> looper;
  try {
    looper = EasyLooper::Prepare();
    if (looper) looper->SetName(thread_name_);
  } catch (...) {
    looper.reset();
  }
  // Start gives up mutex_ while it waits, so this lock can be had before Start returns.
  std::lock_guard<std::mutex> lock(mutex_);
  looper_ = looper;
  looper_ready_ = true;
  looper_ok_ = looper != nullptr;
  cv_.notify_all();
  return looper ? 0 : 1;
}

bool HandlerThread::ThreadLoop() {
  std::shared_ptr<EasyLooper> looper = GetLooper();
  if (!looper) return false;
  int rc = looper->PollOnce(-1);
  return rc == EasyLooper::kPollWake || rc == EasyLooper::kPollCallback;
}

}  // namespace redezur
