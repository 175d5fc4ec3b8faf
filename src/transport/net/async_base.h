#ifndef REDEZUR_TRANSPORT_NET_ASYNC_BASE_H
#define REDEZUR_TRANSPORT_NET_ASYNC_BASE_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

namespace convtrans {
namespace engine {

// Base of one named worker thread with a status, a run flag and a join step.
// Each object runs its thread at most once.
class AsyncBase {
 public:
  enum Status { Status_Idle = 0, Status_Running = 1, Status_Stopping = 2, Status_Failed = 3 };

  explicit AsyncBase(const std::string& name);
  virtual ~AsyncBase();
  AsyncBase(const AsyncBase&) = delete;
  AsyncBase& operator=(const AsyncBase&) = delete;

  // Starts the thread once, only from Status_Idle.
  void Start();
  // Asks the loop to end; does not wait.
  void Stop();
  // Waits for the thread if it is still joinable. Never call it from the
  // worker thread itself (it then returns without waiting).
  virtual void Join();
  // True while the status is Status_Running or Status_Stopping.
  virtual bool ShouldContinue();

  int GetStatus();
  // Lets the owner end the loop after the current message (Status_Failed).
  void SetStatus(int status);
  const std::string& GetName() const { return name_; }
  bool IsRunFlagSet() const { return run_.load(); }
  // True when called on this object's worker thread.
  bool IsWorkerThread() const;

 protected:
  virtual void Workloop() = 0;
  virtual void OnError(const std::string& message) = 0;

  // For the subclass's loop: the end-of-loop bookkeeping.
  void MarkLoopEnded();

  std::atomic<pthread_t> thread_{0};
  std::atomic<bool> joinable_{false};
  std::atomic<bool> run_{false};

 private:
  static void* ThreadEntry(void* arg);

  pthread_mutex_t status_mutex_;
  // Written under status_mutex_; atomic so the per-frame loop test reads it
  // without taking the mutex.
  std::atomic<int> status_{Status_Idle};
  std::string name_;

  // The created thread is reaped here even when the loop has cleared the
  // visible handle, so no thread is ever left unjoined.
  std::mutex reap_mutex_;
  std::atomic<pthread_t> created_{0};
  bool need_reap_ = false;
};

}  // namespace engine
}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_ASYNC_BASE_H
