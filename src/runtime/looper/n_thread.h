#ifndef REDEZUR_RUNTIME_LOOPER_N_THREAD_H
#define REDEZUR_RUNTIME_LOOPER_N_THREAD_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace redezur {

// A thread base with a start, exit and join protocol. The owner may hand the
// object a reference to itself (SetHoldSelf) that the running thread keeps
// until its body has returned.
class NThread {
 public:
  static constexpr int kJoinSelf = 3;

  NThread() = default;
  virtual ~NThread() = default;
  NThread(const NThread&) = delete;
  NThread& operator=(const NThread&) = delete;

  // 0 when started; 1 when already running, the name is null or empty, or
  // the thread cannot be created.
  virtual int Run(const char* name, int priority);
  virtual void RequestExit();
  // Waits for the body to end and returns the exit code; 3 at once when
  // called from the thread itself.
  int Join();
  bool IsRunning() const { return running_.load(); }
  void SetHoldSelf(std::shared_ptr<NThread> self);
  const std::string& GetName() const { return name_; }

 protected:
  virtual int ReadyToRun() { return 0; }
  virtual bool ThreadLoop() { return false; }

 private:
  struct StartArgs;
  static void* ThreadEntry(void* arg);
  void ThreadMain(const std::string& name, int priority);

  std::string name_;
  pthread_t native_handle_{};
  pid_t tid_ = 0;
  std::shared_ptr<NThread> hold_self_;
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  bool started_ = false;
  int exit_code_ = 0;
  std::atomic<bool> exit_pending_{false};
  std::atomic<bool> running_{false};
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_N_THREAD_H
