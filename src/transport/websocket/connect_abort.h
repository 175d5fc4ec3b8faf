#ifndef REDEZUR_TRANSPORT_WEBSOCKET_CONNECT_ABORT_H
#define REDEZUR_TRANSPORT_WEBSOCKET_CONNECT_ABORT_H

#include <mutex>

namespace convtrans {

// Lets a tearing-down thread end a connection attempt that another thread
// is making: the socket being connected is shut down, so a connect or an
// upgrade read blocked on it returns at once instead of after its
// time-outs. Once aborted, every later attempt fails before it starts.
class ConnectAbort {
 public:
  ConnectAbort() = default;
  ~ConnectAbort();
  ConnectAbort(const ConnectAbort&) = delete;
  ConnectAbort& operator=(const ConnectAbort&) = delete;

  // Watches the socket fd until Leave (a duplicate is kept, so a descriptor
  // closed and reused elsewhere is never touched). False when already aborted.
  bool Enter(int fd);
  void Leave();
  void Abort();
  bool aborted();

 private:
  std::mutex mutex_;
  int watched_ = -1;
  bool aborted_ = false;
};

// Enter on construction, Leave on destruction; no-op without an abort.
class ConnectAbortScope {
 public:
  ConnectAbortScope(ConnectAbort* abort, int fd)
      : abort_(abort), entered_(abort == nullptr || abort->Enter(fd)) {}
  ~ConnectAbortScope() {
    if (abort_ != nullptr) abort_->Leave();
  }
  ConnectAbortScope(const ConnectAbortScope&) = delete;
  ConnectAbortScope& operator=(const ConnectAbortScope&) = delete;

  // False once the attempt has been aborted.
  bool live() const { return entered_ && (abort_ == nullptr || !abort_->aborted()); }

 private:
  ConnectAbort* abort_;
  bool entered_;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_WEBSOCKET_CONNECT_ABORT_H
