#ifndef REDEZUR_BENCH_COMMON_BEAST_WS_H
#define REDEZUR_BENCH_COMMON_BEAST_WS_H

// A blocking Beast WebSocket over TCP, plain or TLS: the benches' reference
// client and the loopback servers' side of a connection. Beast lives only in
// its source, compiled once for every bench instead of in each of them; a
// call through here costs a call, the socket work is Beast's own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace redezur::bench {

class BeastWs {
 public:
  // One TLS context, kept for many connections as a Beast program keeps it.
  class Tls {
   public:
    // A server's certificate chain and key (PEM); ok() says they loaded.
    static std::unique_ptr<Tls> Server(const std::string& cert_file, const std::string& key_file);
    // A client that checks the chain against the system's roots and
    // `ca_file`, and the peer's address; with no file it checks nothing.
    static std::unique_ptr<Tls> Client(const std::string& ca_file);
    // A client that checks as the library does: TLS 1.2 at least, the
    // default roots (which SSL_CERT_FILE names), the chain, and the peer's
    // name `host`, sent as SNI too.
    static std::unique_ptr<Tls> ClientFor(const std::string& host);
    ~Tls();
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;
    bool ok() const { return ok_; }

    struct Impl;

   private:
    explicit Tls(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool ok_ = true;
    friend class BeastWs;
  };

  struct Impl;

  // A client, connected by Connect.
  BeastWs();
  ~BeastWs();
  // A listener's accepted TCP socket `fd` (given over) as a BeastWs still
  // to be upgraded by Accept, handed to `serve` for the connection's life.
  static void ServeAccepted(int fd, const std::function<void(BeastWs&)>& serve);
  BeastWs(const BeastWs&) = delete;
  BeastWs& operator=(const BeastWs&) = delete;

  // A new connection to 127.0.0.1:`port` in place of any before: TCP
  // without Nagle, TLS with `tls`, then the upgrade of `path` as `host`.
  bool Connect(int port, const std::string& host, const std::string& path,
               const Tls* tls = nullptr);
  // The server's upgrade: a plain connection's request is read first (its
  // target then in target()), a TLS one's handshake done with `tls`.
  bool Accept(const Tls* tls = nullptr);
  // Drops the connection without a close.
  void Reset();
  // A close frame with the normal code.
  void Close();
  // Ends the TCP connection both ways, under whatever waits on it.
  void Shutdown();
  // The Authorization header of the next upgrades.
  void SetAuthorization(const std::string& value);

  void SetReadMessageMax(size_t bytes);
  void SetText(bool text);
  // One whole message, text or binary as last set.
  bool Write(const void* data, size_t size);
  // The next whole message, in data()/size() until the next Read or Consume.
  bool Read();
  bool GotText() const;
  const char* data() const;
  size_t size() const;
  void Consume();

  // Write and Read on the client's own loop, which only the calls below
  // run: `done` gets `context` and whether the write or the read went
  // through; the data written must stay until then.
  using Done = void (*)(void* context, bool ok);
  void AsyncWrite(const void* data, size_t size, Done done, void* context);
  void AsyncRead(Done done, void* context);
  // Restarts the loop, then runs its handlers until `deadline`.
  void RunUntil(std::chrono::steady_clock::time_point deadline);
  // Runs one handler at the most before `deadline`: how many ran (none
  // once the loop ran out of work, until Restart).
  size_t RunOneUntil(std::chrono::steady_clock::time_point deadline);
  void Restart();

  // The TCP socket, for a floor that frames and sends by itself.
  int NativeHandle() const;
  const std::string& target() const { return target_; }
  // What the last failed call saw.
  const std::string& error() const { return error_; }

 private:
  explicit BeastWs(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string target_;
  std::string error_;
};

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_BEAST_WS_H
