/*
 * Runs a subclass's Workloop on one pthread and tracks its status, run flag and need for a join.
 * Start creates the thread, Stop only changes the flag and status, and Join waits for the end.
 * status_mutex_ guards status changes, while reap_mutex_ makes sure that the thread is joined or
 * detached once. The handle exists twice: thread_ is the visible one that the loop may clear, and
 * created_ stays set for the join. An exception that escapes Workloop sets Status_Failed and is
 * reported through OnError.
 */
#include "transport/net/async_base.h"

#include <exception>
#include <string>

#include "platform/thread_name.h"
#include "runtime/log/log_macros.h"
#include "transport/net/exception_with_string.h"

namespace convtrans {
namespace engine {

namespace {
const char kTag[] = "AsyncBase";
}

AsyncBase::AsyncBase(const std::string& name) : name_(name) {
  pthread_mutex_init(&status_mutex_, nullptr);
}

AsyncBase::~AsyncBase() {
  // An exception leaving a destructor would terminate the process, so whatever Stop throws is
  // logged and dropped.
  try {
    Stop();
  } catch (const util::ExceptionWithString& e) {
    RZ_LOGE("ErrorHandleUtility", "Exception Catched: %s\n", e.what());
    RZ_LOGE("ErrorHandleUtility", "MuteAllExceptions!");
  } catch (...) {
    RZ_LOGE("ErrorHandleUtility", "Exception Catched: %s\n", "unknown");
    RZ_LOGE("ErrorHandleUtility", "MuteAllExceptions!");
  }
  // The subclass joins in its destructor; this reaps a thread it missed.
  {
    std::lock_guard<std::mutex> lock(reap_mutex_);
    // A thread cannot join itself, so when the object is destroyed on its own worker, the thread
    // is detached instead and releases its resources when it ends.
    if (need_reap_ && !pthread_equal(created_, pthread_self())) {
      pthread_join(created_, nullptr);
      need_reap_ = false;
    } else if (need_reap_) {
      pthread_detach(created_);
      need_reap_ = false;
    }
  }
  // Comes last, because Stop and a failing worker still lock this mutex.
  pthread_mutex_destroy(&status_mutex_);
}

void AsyncBase::Start() {
  pthread_mutex_lock(&status_mutex_);
  // Any other status makes Start do nothing. That includes Status_Stopping, so a Stop before the
  // first Start keeps the thread from being created.
  if (status_ == Status_Idle) {
    run_ = true;
    // Held across the creation, so a concurrent Join sees created_ and need_reap_ either both
    // unset or both set. The order is status_mutex_ first, then reap_mutex_; taking them the other
    // way round elsewhere could deadlock.
    std::lock_guard<std::mutex> lock(reap_mutex_);
    pthread_t thread;
    // Set before the thread exists: its loop reads the status without the
    // mutex.
    status_ = Status_Running;
    int rc = pthread_create(&thread, nullptr, &AsyncBase::ThreadEntry, this);
    if (rc == 0) {
      created_ = thread;
      need_reap_ = true;
      thread_ = thread;
      joinable_ = true;
    } else {
      // No thread: the loop never runs and Join finds nothing to wait for.
      run_ = false;
      status_ = Status_Failed;
      RZ_LOGE(kTag, "%s pthread_create failed(ret:%d).", name_.c_str(), rc);
    }
  }
  pthread_mutex_unlock(&status_mutex_);
}

void AsyncBase::Stop() {
  run_ = false;
  pthread_mutex_lock(&status_mutex_);
  status_ = Status_Stopping;
  RZ_LOGD(kTag, "StopAsyncBase set Status_Stopping");
  pthread_mutex_unlock(&status_mutex_);
}

// Status_Stopping still counts as going on, so a loop that tests only this runs on after Stop
// until the status becomes Status_Failed or Status_Idle. A loop can watch the run flag to notice
// Stop itself.
bool AsyncBase::ShouldContinue() {
  const int status = status_.load(std::memory_order_acquire);
  if (status == Status_Running || status == Status_Stopping) return true;
  RZ_LOGD(kTag, "Should stop loop with status:%d.", status);
  return false;
}

int AsyncBase::GetStatus() {
  pthread_mutex_lock(&status_mutex_);
  int status = status_;
  pthread_mutex_unlock(&status_mutex_);
  return status;
}

void AsyncBase::SetStatus(int status) {
  pthread_mutex_lock(&status_mutex_);
  status_ = status;
  pthread_mutex_unlock(&status_mutex_);
}

bool AsyncBase::IsWorkerThread() const {
  return created_ != 0 && pthread_equal(created_, pthread_self());
}

// Clears only the visible handle; created_ and need_reap_ stay as they are, so Join still waits
// for the thread to exit and frees it.
void AsyncBase::MarkLoopEnded() {
  run_ = false;
  joinable_ = false;
  thread_ = 0;
}

void AsyncBase::Join() {
  pthread_t visible = thread_.load();
  if (visible == 0) {
    RZ_LOGD(kTag, "\t\t\t\t%s Skip Join because there is no thread at work.", name_.c_str());
  } else {
    RZ_LOGD(kTag, "\t\t\t\t%s enter Join with id: 0x%lx ...", name_.c_str(),
            static_cast<unsigned long>(visible));
    // This flag affects only the log line; need_reap_ below decides whether to join.
    if (!joinable_.exchange(false)) {
      RZ_LOGD(kTag, "\t\t\t\t%s Skip Join because joinable is false.", name_.c_str());
    }
  }
  // Reap the created thread whichever way its loop ended; the mutex makes
  // a second, concurrent Join wait for the first instead of joining twice.
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (!need_reap_) return;
  if (pthread_equal(created_, pthread_self())) {
    RZ_LOGW(kTag, "\t\t\t\t%s Join called on its own thread, not waiting.", name_.c_str());
    // need_reap_ stays true, so another thread or the destructor can still reap this one.
    return;
  }
  int rc = pthread_join(created_, nullptr);
  if (rc != 0) {
    RZ_LOGE(kTag, "\t\t\t\t%s async (0x%lx/0x%lx) Join failed(ret:%d).", name_.c_str(),
            static_cast<unsigned long>(created_.load()), static_cast<unsigned long>(pthread_self()),
            rc);
  } else {
    RZ_LOGD(kTag, "\t\t\t\t%s async (0x%lx/x0%lx) Join done(ret:%d).", name_.c_str(),
            static_cast<unsigned long>(created_.load()), static_cast<unsigned long>(pthread_self()),
            rc);
  }
  // Cleared even if pthread_join failed, so the join is not tried again.
  need_reap_ = false;
}

void* AsyncBase::ThreadEntry(void* arg) {
  AsyncBase* self = static_cast<AsyncBase*>(arg);
  // A copy, because a Workloop that returns normally may have destroyed the object; the closing
  // log line then needs nothing from self.
  std::string name = self->name_;
  RZ_LOGD(kTag, "[Key Thread] (%s) begin ...", name.c_str());
  redezur::platform::SetCurrentThreadOsName(name);
  // Whatever ends the loop by an exception takes the failure path, so the
  // owner hears of it; nothing may leave a thread's top.
  bool failed = true;
  std::string failure;
  try {
    self->Workloop();
    failed = false;
  } catch (const util::ExceptionWithString& e) {
    RZ_LOGE(kTag, "thread_func  %s: %s\n", name.c_str(), e.what());
    failure = e.what();
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "thread_func  %s: unexpected exception: %s", name.c_str(), e.what());
    failure = e.what();
  } catch (...) {
    RZ_LOGE(kTag, "thread_func  %s: unexpected exception", name.c_str());
    failure = "unexpected exception";
  }
  if (failed) {
    // The status changes before OnError runs, so a handler that asks for it already sees
    // Status_Failed.
    pthread_mutex_lock(&self->status_mutex_);
    self->status_ = Status_Failed;
    pthread_mutex_unlock(&self->status_mutex_);
    // OnError is subclass code and may throw as well; an exception leaving the thread function
    // would terminate the process.
    try {
      self->OnError(failure);
    } catch (const std::exception& e) {
      RZ_LOGE(kTag, "thread_func  %s: reporting the failure failed too: %s", name.c_str(),
              e.what());
    } catch (...) {
      RZ_LOGE(kTag, "thread_func  %s: reporting the failure failed too", name.c_str());
    }
  }
  RZ_LOGD(kTag, "[Key Thread] (%s) done ...", name.c_str());
  return nullptr;
}

}  // namespace engine
}  // namespace convtrans
