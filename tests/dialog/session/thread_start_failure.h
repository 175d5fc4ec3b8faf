#ifndef REDEZUR_TESTS_DIALOG_SESSION_THREAD_START_FAILURE_H
#define REDEZUR_TESTS_DIALOG_SESSION_THREAD_START_FAILURE_H

namespace redezur {
namespace testing {

// While one is alive, every thread this process starts fails to start
// (EAGAIN), as when it has reached its thread limit. This binary stands in
// for pthread_create to do so; the sanitizers stand in for it themselves,
// so there it is unavailable.
class ThreadStartFailure {
 public:
  ThreadStartFailure();
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

  static bool Available();
  // Thread starts refused so far, by every instance.
  static int Refused();
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_DIALOG_SESSION_THREAD_START_FAILURE_H
