/*
 * Starts a detached thread, runs a subclass's body on it and lets others wait for its end. Run
 * hands the arguments and the keep-alive reference to ThreadEntry; ThreadMain then calls
 * ReadyToRun once and, if that gave 0, ThreadLoop until it returns false or an exit is requested.
 * As the thread is detached, Join waits on state_cv_ for running_ to clear instead of joining the
 * handle. Where both mutexes are held, state_mutex_ is taken before start_mutex_.
 */
#include "runtime/looper/n_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "NThread";
constexpr auto kStartWait = std::chrono::seconds(3);

}  // namespace

struct NThread::StartArgs {
  NThread* self;
  std::shared_ptr<NThread> keep_alive;
  std::string name;
  int priority;
};

int NThread::Run(const char* name, int priority) {
  std::unique_lock<std::mutex> state(state_mutex_);
  if (running_) return 1;
  if (name == nullptr || name[0] == '\0') {
    hold_self_.reset();
    return 1;
  }
  exit_code_ = 0;
  exit_pending_ = false;
  name_ = name;
  // Held from before the thread exists until wait_for releases it, so the new thread cannot report
  // its start, nor reach ReadyToRun, before native_handle_ is stored.
  std::unique_lock<std::mutex> start(start_mutex_);
  started_ = false;
  running_ = true;
  auto* args = new StartArgs{this, std::move(hold_self_), name_, priority};
  pthread_t handle;
  if (pthread_create(&handle, nullptr, &NThread::ThreadEntry, args) != 0) {
    RZ_LOGE(kTag, "thread constructor failed");
    // The keep-alive reference must not die under our own lock.
    std::shared_ptr<NThread> keep = std::move(args->keep_alive);
    delete args;
    running_ = false;
    exit_code_ = 1;
    state_cv_.notify_all();
    // Locals die in reverse order, so keep would go before both guards; unlocking by hand first
    // lets it destroy the object with no mutex held.
    start.unlock();
    state.unlock();
    return 1;
  }
  native_handle_ = handle;
  pthread_detach(handle);
  start_cv_.wait_for(start, kStartWait, [this] { return started_; });
  return 0;
}

void* NThread::ThreadEntry(void* arg) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  args->self->ThreadMain(args->name, args->priority);
  // Dropping the arguments releases the keep-alive reference; this may
  // destroy the object here, on its own thread.
  return nullptr;
}

void NThread::ThreadMain(const std::string& name, int priority) {
  (void)setpriority(PRIO_PROCESS, 0, priority);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    started_ = true;
    start_cv_.notify_all();
  }

  int code = 1;
  try {
    RZ_LOGD(kTag, "[Key Thread] (%s) begin ...", name.c_str());
    code = ReadyToRun();
    if (code == 0) {
      while (!exit_pending_.load()) {
        if (!ThreadLoop()) break;
      }
    }
    RZ_LOGD(kTag, "[Key Thread] (%s) done", name.c_str());
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "[Key Thread] (%s) ended by exception: %s", name.c_str(), e.what());
    code = 1;
  } catch (...) {
    RZ_LOGE(kTag, "[Key Thread] (%s) ended by unknown exception", name.c_str());
    code = 1;
  }

  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    exit_code_ = code;
    running_ = false;
    // Notified under the lock: a joiner may destroy the object as soon as it
    // can take the lock again.
    state_cv_.notify_all();
  }
}

// Seen between two ThreadLoop calls; a call that blocks is not interrupted. Run clears the flag,
// so a request made before it has no effect.
void NThread::RequestExit() { exit_pending_ = true; }

int NThread::Join() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Only the thread itself clears running_, so waiting here for its own end would never finish.
  if (running_ && pthread_equal(pthread_self(), native_handle_)) return kJoinSelf;
  state_cv_.wait(lock, [this] { return !running_.load(); });
  return exit_code_;
}

void NThread::SetHoldSelf(std::shared_ptr<NThread> self) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (running_) return;
  hold_self_ = std::move(self);
}

}  // namespace redezur
