#ifndef REDEZUR_TRANSPORT_NET_TLS_CHANNEL_H
#define REDEZUR_TRANSPORT_NET_TLS_CHANNEL_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/net/receive_spin.h"
#include "transport/net/socket.h"
#include "transport/net/tls_client_context.h"

namespace convtrans {

// The TLS client side of one connected socket: the handshake, then reads
// by one thread and writes by another at the same time.
//
// Every SSL call runs under one mutex. Until UseMemoryBios the records go
// straight through the socket (a BIO that never blocks; the waits are
// here, bounded). After it they go through memory BIOs: the reader's recv
// and the writer's send happen outside the SSL mutex, so it is held only
// while records are sealed or opened. A second mutex keeps sealed records
// in order on the wire: it is taken before the SSL mutex is released and
// held across the send.
class TlsChannel {
 public:
  // Read's result when records the reader had to send to the peer (a key
  // update) could not be sent: the stream the peer sees is broken.
  static constexpr int kAnswerNotSent = -2;

  // Logs under the owner's tag and identifier ("[%p]"). The socket must
  // outlive the channel; its descriptor is read anew on each call.
  TlsChannel(const Socket& socket, const char* log_tag, const void* log_id);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Makes the session with the shared context for `config`, checks the
  // peer against `host` (a name, with SNI, or an address literal) and runs
  // the handshake, each wait bounded by `timeout_ms` (a default when 0 or
  // less). 0, or kWsTlsSetupFailed / kWsTlsHandshakeFailed with the
  // failure's text (ending in `where`) in *failure.
  int Connect(const char* host, const TlsClientConfig& config, int timeout_ms,
              const std::string& where, std::string* failure);
  // From now on records go through memory BIOs (when they can be made);
  // `spin` (may be null) lets the reader poll before it blocks.
  void UseMemoryBios(ReceiveSpin* spin);
  // Frees the session and its context; later reads and writes fail.
  void Reset();

  // >0 bytes read, 0 a quiet wait passed (time-out), -1 failure with the
  // details in *error, or kAnswerNotSent.
  int Read(uint8_t* buffer, size_t size, std::string* error);
  // Bytes written, or the failed write's result (0 or less) with *error.
  int Write(const uint8_t* data, size_t length, std::string* error);

  const char* CipherName();
  void set_log_id(const void* log_id) { log_id_ = log_id; }

  // Retry test of an SSL_read or SSL_write result.
  static bool IsRetryable(int result, int ssl_error, int sys_errno);

 private:
  struct Step;
  // The one SSL_read or SSL_write, under the SSL mutex; records it sealed
  // are moved into *sealed and the wire mutex is taken for them.
  Step Run(bool write, void* data, size_t length, std::vector<uint8_t>* sealed);
  // Sends what Run sealed and lets the wire go: 0, or -1 with *error.
  int SendSealed(Step* step, const std::vector<uint8_t>& sealed, std::string* error);
  // What a read that found no record waits for: 1 try again, 0 a quiet
  // time-out, -1 failure with *error.
  int AwaitReadable(int fd, const Step& step, std::string* error);
  int FetchRecords(int fd, const Step& step, std::string* error);
  // What a write that was not taken waits for: 1 try again, 0 a failure,
  // -1 the send time-out passed (with *error).
  int AwaitWritable(int fd, const Step& step, int64_t give_up_ns, std::string* error);
  void DrainSealed(std::vector<uint8_t>* out);
  int SendAllWire(int fd, const uint8_t* data, size_t length, std::string* error);
  int ConnectFailure(const std::string& text, int code, std::string* failure);

  const Socket& socket_;
  const char* const tag_;
  const void* log_id_;
  int wait_ms_ = 0;
  int send_timeout_ms_ = 0;
  ReceiveSpin* spin_ = nullptr;

  std::mutex ssl_mutex_;
  std::mutex wire_mutex_;
  SslPtr ssl_;
  SharedSslCtx ssl_ctx_;
  bool memory_bios_ = false;
  BIO* rbio_ = nullptr;              // owned by ssl_
  BIO* wbio_ = nullptr;              // owned by ssl_
  std::vector<uint8_t> tls_in_;      // reader's ciphertext from the socket
  std::vector<uint8_t> tls_out_;     // writer's sealed records
  std::vector<uint8_t> tls_rx_out_;  // records the reader must send (key update)
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_TLS_CHANNEL_H
