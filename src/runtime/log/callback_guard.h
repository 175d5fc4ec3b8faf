#ifndef REDEZUR_RUNTIME_LOG_CALLBACK_GUARD_H
#define REDEZUR_RUNTIME_LOG_CALLBACK_GUARD_H

namespace redezur {

// Marks the calling thread as inside a host event callback for its scope.
// Public calls made from such a thread are refused, so the host cannot
// re-enter the library from its own callback.
class CallbackGuard {
 public:
  explicit CallbackGuard(void* owner);
  ~CallbackGuard();
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;

  // Inside the host log callback or a host event callback.
  static bool IsInCallback();

 private:
  void* saved_owner_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_CALLBACK_GUARD_H
