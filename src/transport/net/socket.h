#ifndef REDEZUR_TRANSPORT_NET_SOCKET_H
#define REDEZUR_TRANSPORT_NET_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace convtrans {

// A thin TCP socket. Failures are thrown as util::ExceptionWithString.
class Socket {
 public:
  // Takes the descriptor; puts it in blocking mode and sets SO_RCVTIMEO to
  // recv_timeout_s when that is at least 1.
  Socket(int fd, int recv_timeout_s);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Throws code 0 on failure.
  virtual int SetSockOptInt(int level, int name, int value);
  // Only logs a warning on failure.
  virtual int SetSockOpt(int level, int name, const void* value, socklen_t length);
  // Throws code 0 on failure.
  virtual int GetSockOpt(int level, int name, void* value, socklen_t* length);
  virtual int GetSockOptInt(int level, int name, int* value);
  // One send(); never raises SIGPIPE. Returns the send() result.
  virtual ssize_t Send(const void* data, size_t length);
  // Receive with retries; returns the byte count (> 0) or throws with errno
  // as the code ("Socket has been closed gracefully!" when the peer closed).
  virtual ssize_t Recv(void* buffer, size_t size);
  // One receive that treats a receive time-out with no data as a quiet
  // connection: > 0 the byte count, 0 the time-out passed. A closed peer
  // and real errors throw as in Recv. With MSG_DONTWAIT in flags, 0 means
  // nothing has arrived yet.
  ssize_t RecvOrTimeout(void* buffer, size_t size, int flags = 0);
  // shutdown() and close(); a second call touches no descriptor.
  virtual void Close();

  // Wakes every reader and writer of the socket without releasing the
  // descriptor (for bounded teardown before joining a reader).
  void Shutdown();
  bool IsOpen() const { return fd_.load() >= 0; }
  int fd() const { return fd_.load(); }
  int recv_timeout_s() const { return recv_timeout_s_; }

 protected:
  std::atomic<int> fd_;
  int recv_timeout_s_;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_SOCKET_H
