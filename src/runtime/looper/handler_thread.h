#ifndef REDEZUR_RUNTIME_LOOPER_HANDLER_THREAD_H
#define REDEZUR_RUNTIME_LOOPER_HANDLER_THREAD_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/looper/easy_looper.h"
#include "runtime/looper/n_thread.h"

namespace redezur {

// A named thread that owns one looper and runs it until told to exit. The
// name serves logs and the looper only; it is not given to the OS.
class HandlerThread : public NThread {
 public:
  explicit HandlerThread(const char* name);
  ~HandlerThread() override = default;

  // 0 when the thread runs and its looper is ready; 1 otherwise.
  int Start(const std::shared_ptr<HandlerThread>& self);
  std::shared_ptr<EasyLooper> GetLooper();
  void RequestExit() override;

 protected:
  int ReadyToRun() override;
  bool ThreadLoop() override;

 private:
  std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<EasyLooper> looper_;
  bool looper_ready_ = false;
  bool looper_ok_ = false;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOOPER_HANDLER_THREAD_H
