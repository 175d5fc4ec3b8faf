#ifndef REDEZUR_RUNTIME_LOG_LOG_MUTEX_H
#define REDEZUR_RUNTIME_LOG_LOG_MUTEX_H

#include <pthread.h>

namespace redezur {
namespace logsdk {

// The log mutex. Its critical sections are a few hundred nanoseconds, so
// where the C library offers it, a waiter spins briefly before it sleeps:
// with many logging threads a sleep and wake-up per line would cost more
// than the line.
class LogMutex {
 public:
  LogMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#if defined(__GLIBC__)
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~LogMutex() { pthread_mutex_destroy(&mutex_); }
  LogMutex(const LogMutex&) = delete;
  LogMutex& operator=(const LogMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace logsdk
}  // namespace redezur

#endif  // REDEZUR_RUNTIME_LOG_LOG_MUTEX_H
