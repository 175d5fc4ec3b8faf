#ifndef REDEZUR_TRANSPORT_HTTP_TRANSFER_H
#define REDEZUR_TRANSPORT_HTTP_TRANSFER_H

#include <cstdint>
#include <memory>
#include <string>

#include "transport/http/transfer_connection.h"
#include "transport/http/transfer_options.h"

namespace convtrans {

// A small blocking HTTP/1.1 client for one request per connection over TCP
// or TLS. The caller writes the whole request text itself; Transfer
// connects, sends it, and reads the response (302 redirects, Content-Length
// or chunked bodies, gzip). Belongs to one thread.
class Transfer {
 public:
  // tls: the default for URLs whose scheme is neither "http" nor "https".
  explicit Transfer(bool tls);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Options every new Transfer starts with (trusted roots, time-outs,
  // limits); lets a host or a test add its own CA.
  static void SetDefaultOptions(const TransferOptions& options);
  static TransferOptions DefaultOptions();
  void SetOptions(const TransferOptions& options) { options_ = options; }
  const TransferOptions& options() const { return options_; }

  bool Connect(const std::string& url, const std::string& direct_ip, bool use_direct_ip);
  std::string GetHost() const { return host_; }
  std::string GetPath() const { return path_; }
  int GetPort() const { return port_; }
  bool IsTls() const { return tls_; }
  long Send(const char* request);
  // The body text, owned here until Disconnect or the next Connect; null
  // when the response could not be read.
  char* ReadResponse();
  // The size of that body text, which may hold NUL bytes; 0 without one.
  size_t ResponseSize() const;
  // Status of the last response head read; 0 when none.
  int GetStatus() const { return status_; }
  void Disconnect();

 private:
  bool SplitUrl(const std::string& url);
  bool Open(const std::string& host, int port);
  bool StartTls();
  long Read(char* buf, size_t len);
  bool FollowRedirect(const std::string& location_line);
  char* ReadResponseUnguarded();

  TransferOptions options_;
  std::unique_ptr<TransferConnection> connection_;
  std::string host_;
  std::string path_;
  int port_ = 0;
  bool use_direct_ip_ = false;
  std::string direct_ip_;
  bool tls_;
  int status_ = 0;
  int64_t deadline_ms_ = 0;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_HTTP_TRANSFER_H
