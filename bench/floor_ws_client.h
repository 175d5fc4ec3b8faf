#ifndef REDEZUR_BENCH_FLOOR_WS_CLIENT_H
#define REDEZUR_BENCH_FLOOR_WS_CLIENT_H

// A WebSocket client of the least it takes for a sender and a receiver on
// two threads, over TCP or TLS: one lock around the connection's writes and
// reads (TLS state is one for both directions), the receiver waiting in
// poll() outside it. Frames of the client are masked (RFC 6455 5.3), the
// server's read whole; no extensions. For benches only: it checks the
// server's certificate and name as any client must, and little else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace bench_floor {

class FloorWsClient {
 public:
  enum Opcode : uint8_t { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

  ~FloorWsClient() { Close(); }

  bool Connect(bool tls, const char* host, int port, const std::string& path,
               const std::string& authorization) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return false;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (tls && !StartTls(host)) return false;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nAuthorization: " +
                                authorization + "\r\n\r\n";
    if (!WriteAll(reinterpret_cast<const uint8_t*>(request.data()), request.size())) return false;
    // The reply up to its blank line; what follows it is frames.
    // The socket no longer blocks: the receiver reads under the lock only
    // what poll() found, and TLS may want more than that.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char buffer[1024];
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      const long n = ReadRaw(buffer, sizeof(buffer));
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      reply.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = reply.find("\r\n\r\n") + 4;
    in_.assign(reply.begin() + static_cast<long>(end), reply.end());
    return reply.compare(0, 12, "HTTP/1.1 101") == 0;
  }

  // One whole message in one frame, from any thread.
  bool Send(Opcode opcode, const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t* frame = FrameLocked(opcode, static_cast<const uint8_t*>(data), length);
    return WriteAll(frame, frame_size_);
  }

  // Waits up to timeout_ms for the next whole message from the server
  // (answering pings); false on a close, an error or the time-out.
  bool Receive(int timeout_ms, Opcode* opcode, std::string* payload) {
    for (;;) {
      if (TakeMessage(opcode, payload)) {
        if (*opcode == kPing) {
          Send(kPong, payload->data(), payload->size());
          continue;
        }
        return *opcode != kClose;
      }
      if (!pending_) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready <= 0) return false;
      }
      char buffer[16384];
      long n;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        n = ReadRaw(buffer, sizeof(buffer));
        pending_ = ssl_ != nullptr && SSL_pending(ssl_) > 0;
      }
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      in_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Ends the connection under a receiver: it sees the end at once.
  void Shutdown() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    context_ = nullptr;
    fd_ = -1;
  }

 private:
  bool StartTls(const char* host) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context_);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) return false;
    SSL_set_tlsext_host_name(ssl_, host);
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, host);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  // The frame in frame_ (frame_size_ bytes): header, mask, masked payload.
  uint8_t* FrameLocked(Opcode opcode, const uint8_t* data, size_t length) {
    frame_.resize(14 + length);
    uint8_t* out = frame_.data();
    size_t at = 0;
    out[at++] = static_cast<uint8_t>(0x80 | opcode);
    if (length < 126) {
      out[at++] = static_cast<uint8_t>(0x80 | length);
    } else if (length <= 0xffff) {
      out[at++] = 0x80 | 126;
      out[at++] = static_cast<uint8_t>(length >> 8);
      out[at++] = static_cast<uint8_t>(length);
    } else {
      out[at++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8)
        out[at++] = static_cast<uint8_t>(length >> shift);
    }
    const uint32_t key = static_cast<uint32_t>(random_());
    uint8_t mask[4];
    std::memcpy(mask, &key, 4);
    std::memcpy(out + at, mask, 4);
    at += 4;
    for (size_t i = 0; i < length; ++i) out[at + i] = data[i] ^ mask[i & 3];
    frame_size_ = at + length;
    return out;
  }

  bool TakeMessage(Opcode* opcode, std::string* payload) {
    if (in_.size() < 2) return false;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(in_.data());
    size_t at = 2;
    uint64_t length = b[1] & 0x7f;
    if (length == 126) {
      if (in_.size() < 4) return false;
      length = (static_cast<uint64_t>(b[2]) << 8) | b[3];
      at = 4;
    } else if (length == 127) {
      if (in_.size() < 10) return false;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      at = 10;
    }
    if (in_.size() - at < length) return false;
    *opcode = static_cast<Opcode>(b[0] & 0x0f);
    payload->assign(in_, at, static_cast<size_t>(length));
    in_.erase(0, at + static_cast<size_t>(length));
    return true;
  }

  long ReadRaw(char* buffer, size_t size) {
    if (ssl_ == nullptr) return recv(fd_, buffer, size, MSG_DONTWAIT);
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return n;
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    return n == 0 ? 0 : -1;
  }

  bool WriteAll(const uint8_t* data, size_t length) {
    while (length > 0) {
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data, static_cast<int>(length));
        if (n <= 0) {
          const int error = SSL_get_error(ssl_, static_cast<int>(n));
          if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
          if (!WaitReady(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
          continue;
        }
      } else {
        n = send(fd_, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          if (!WaitReady(POLLOUT)) return false;
          continue;
        }
        if (n <= 0) return false;
      }
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  bool WaitReady(short events) {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, 5000) > 0;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex mutex_;
  std::vector<uint8_t> frame_;
  size_t frame_size_ = 0;
  std::string in_;
  bool pending_ = false;
  std::minstd_rand random_{56};
};

}  // namespace bench_floor

#endif  // REDEZUR_BENCH_FLOOR_WS_CLIENT_H
