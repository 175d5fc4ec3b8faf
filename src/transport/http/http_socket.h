#ifndef REDEZUR_TRANSPORT_HTTP_HTTP_SOCKET_H
#define REDEZUR_TRANSPORT_HTTP_HTTP_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace convtrans {

struct HttpTimeouts {
  int resolve_ms = 5000;
  int connect_ms = 5000;
  int read_ms = 60000;  // per socket operation
  int write_ms = 5000;  // per socket operation
};

// A TCP connection whose every wait is bounded: each read or write by its
// per-operation time-out and all of them together by an absolute deadline
// on the steady clock. Writes never raise SIGPIPE.
class HttpSocket {
 public:
  HttpSocket() = default;
  ~HttpSocket();
  HttpSocket(const HttpSocket&) = delete;
  HttpSocket& operator=(const HttpSocket&) = delete;

  // Resolves host (or takes direct_ip as given) and connects to the first
  // address that answers. False with the reason logged.
  bool Connect(const std::string& host, int port, bool use_direct_ip, const std::string& direct_ip,
               const HttpTimeouts& timeouts, int64_t deadline_ms);
  void SetDeadline(int64_t deadline_ms) { deadline_ms_ = deadline_ms; }
  // Count read, 0 at the end of the stream, -1 on error or time-out.
  long Read(char* buf, size_t len);
  // Writes all of it; the count, or -1.
  long Write(const char* buf, size_t len);
  void Close();
  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }

 private:
  // Milliseconds to wait now: the per-operation bound cut to the deadline.
  int WaitBudget(int op_ms) const;

  int fd_ = -1;
  HttpTimeouts timeouts_;
  int64_t deadline_ms_ = INT64_MAX;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_HTTP_SOCKET_H
