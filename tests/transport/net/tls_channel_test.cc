// The TLS channel against an OpenSSL server on the other end of a socket
// pair: records sealed by the reader (answers to the peer's key updates)
// and by a writer at the same time reach the peer whole and in order, and
// each way a peer can end or pause a connection gives the read result the
// connection's owner acts on, on the socket BIO and on the memory BIOs.
#include "transport/net/tls_channel.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/transport/tls_test_certs.h"
#include "transport/net/socket.h"
#include "transport/net/tls_client_context.h"

namespace redezur {
namespace testing {
namespace {

using convtrans::Socket;
using convtrans::TlsChannel;
using convtrans::TlsClientConfig;

// The server side: one blocking SSL object on its end of the pair.
class TlsServerEnd {
 public:
  TlsServerEnd(int fd, const TlsTestCerts::Pair& pair) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ != nullptr &&
          SSL_CTX_use_certificate_file(ctx_, pair.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, pair.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok_) {
      ssl_ = SSL_new(ctx_);
      ok_ = ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1;
    }
  }
  ~TlsServerEnd() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool Accept() { return ok_ && SSL_accept(ssl_) == 1; }
  bool Write(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }
  // Reads exactly n bytes; false when the stream fails first (a record
  // that does not decrypt, an early end).
  bool ReadExactly(size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      const int rc = SSL_read(ssl_, &(*out)[got], static_cast<int>(n - got));
      if (rc <= 0) return false;
      got += static_cast<size_t>(rc);
    }
    return true;
  }
  bool RequestKeyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }
  void CloseNotify() { SSL_shutdown(ssl_); }
  // Wakes the server's blocked call from another thread.
  void Hangup() { shutdown(fd_, SHUT_RDWR); }
  void CloseAbruptly() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

class TlsChannelTest : public ::testing::Test {
 protected:
  // One set of certificates for the whole binary, removed at exit.
  void SetUp() override {
    static TlsTestCerts certs;
    static const bool made = certs.Create();
    ASSERT_TRUE(made) << certs.error();
    certs_ = &certs;
  }

  // A connected pair with the handshake done on both ends.
  void Connect() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The client's reads wait 1 s for data before they count as quiet.
    client_socket_.reset(new Socket(fds[0], 1));
    server_.reset(new TlsServerEnd(fds[1], certs_->trusted()));
    channel_.reset(new TlsChannel(*client_socket_, "TlsChannelTest", this));
    bool accepted = false;
    std::thread accept([&] { accepted = server_->Accept(); });
    TlsClientConfig config;
    config.ca_file = certs_->ca_file();
    std::string failure;
    // Each handshake wait, and a socket BIO read's wait for data: long
    // enough for a loaded machine, short enough for the quiet cases.
    const int rc = channel_->Connect("localhost", config, 5000, " where", &failure);
    accept.join();
    ASSERT_EQ(rc, 0) << failure;
    ASSERT_TRUE(accepted);
  }

  // Reads until `n` bytes have come, or a read gives no data.
  std::string ReadUpTo(size_t n, int* last_rc) {
    std::string got;
    std::vector<uint8_t> buffer(4096);
    std::string error;
    while (got.size() < n) {
      *last_rc = channel_->Read(buffer.data(), buffer.size(), &error);
      if (*last_rc <= 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(*last_rc));
    }
    return got;
  }

  const TlsTestCerts* certs_ = nullptr;
  std::unique_ptr<Socket> client_socket_;
  std::unique_ptr<TlsServerEnd> server_;
  std::unique_ptr<TlsChannel> channel_;
};

std::string Numbered(const char* prefix, int i) {
  char text[32];
  snprintf(text, sizeof(text), "%s%05d;", prefix, i);
  return text;
}

TEST_F(TlsChannelTest, KeyUpdatesAnsweredByTheReaderKeepTheWritersRecordsInOrder) {
  Connect();
  channel_->UseMemoryBios(nullptr);
  constexpr int kRounds = 200;
  constexpr int kIdleRounds = 20;
  const size_t message_size = Numbered("c", 0).size();

  // The server asks for a key update with each of its messages and then
  // reads one of the client's: a record sealed before the client's answer
  // but sent after it (or an answer never sent) does not decrypt there.
  // Then it asks while the client's writer is idle, so that the reader must
  // send the answers, and reads one last message sealed with the new keys.
  std::atomic<bool> server_done{false};
  std::string server_failure;
  std::thread server([&] {
    struct Done {
      std::atomic<bool>* flag;
      ~Done() { *flag = true; }
    } done{&server_done};
    std::string got;
    for (int i = 0; i < kRounds + kIdleRounds; ++i) {
      if (!server_->RequestKeyUpdate() || !server_->Write(Numbered("s", i))) {
        server_failure = "server write " + std::to_string(i);
        return;
      }
      if (i >= kRounds) continue;
      if (!server_->ReadExactly(message_size, &got) || got != Numbered("c", i)) {
        server_failure = "client message " + std::to_string(i) + " did not decrypt: " + got;
        return;
      }
    }
    if (!server_->ReadExactly(message_size, &got) || got != Numbered("c", kRounds)) {
      server_failure = "the last client message did not decrypt: " + got;
    }
  });
  std::string write_failure;
  auto write = [&](int i) {
    std::string error;
    const std::string text = Numbered("c", i);
    const int rc =
        channel_->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &error);
    if (rc != static_cast<int>(text.size()) && write_failure.empty()) {
      write_failure = "write " + std::to_string(i) + " gave " + std::to_string(rc) + error;
    }
  };
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) write(i);
  });
  std::string expected;
  for (int i = 0; i < kRounds + kIdleRounds; ++i) expected += Numbered("s", i);
  int last_rc = 0;
  // A quiet read (0) is only the server being slow on a loaded machine.
  std::string received;
  while (received.size() < expected.size()) {
    received += ReadUpTo(expected.size() - received.size(), &last_rc);
    if (last_rc < 0 || (last_rc == 0 && server_done)) break;
  }
  writer.join();
  write(kRounds);
  if (received != expected || !write_failure.empty()) server_->Hangup();
  server.join();
  EXPECT_EQ(received, expected);
  EXPECT_EQ(write_failure, "");
  EXPECT_EQ(server_failure, "");
}

// What the peer does after the handshake, and what the reader is told.
struct PeerEndCase {
  const char* name;
  bool memory_bios;
  enum Peer { kSends, kStaysQuiet, kClosesWithNotify, kDropsTheSocket } peer;
  int expected;           // 1: data came (>0); 0 a quiet wait; -1 a failure
  const char* text_part;  // in the error text of a failure
};

class TlsChannelPeerEndTest : public TlsChannelTest,
                              public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(TlsChannelPeerEndTest, ReadTellsDataQuietOrFailure) {
  const PeerEndCase& c = GetParam();
  Connect();
  if (c.memory_bios) channel_->UseMemoryBios(nullptr);
  switch (c.peer) {
    case PeerEndCase::kSends: ASSERT_TRUE(server_->Write("hello")); break;
    case PeerEndCase::kStaysQuiet: break;
    case PeerEndCase::kClosesWithNotify: server_->CloseNotify(); break;
    case PeerEndCase::kDropsTheSocket: server_->CloseAbruptly(); break;
  }
  std::vector<uint8_t> buffer(64);
  std::string error;
  const int rc = channel_->Read(buffer.data(), buffer.size(), &error);
  if (c.expected > 0) {
    ASSERT_EQ(rc, 5) << error;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
  } else {
    EXPECT_EQ(rc, c.expected) << error;
    EXPECT_NE(error.find(c.text_part), std::string::npos) << error;
  }
  // A write after the peer has gone fails too; one to a quiet peer goes.
  const std::string text = "after";
  const int written =
      channel_->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &error);
  if (c.peer == PeerEndCase::kDropsTheSocket) {
    EXPECT_LE(written, 0);
  } else {
    EXPECT_EQ(written, static_cast<int>(text.size())) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsChannelPeerEndTest,
    ::testing::Values(PeerEndCase{"socket_data", false, PeerEndCase::kSends, 1, ""},
                      PeerEndCase{"memory_data", true, PeerEndCase::kSends, 1, ""},
                      PeerEndCase{"socket_quiet", false, PeerEndCase::kStaysQuiet, 0, ""},
                      PeerEndCase{"memory_quiet", true, PeerEndCase::kStaysQuiet, 0, ""},
                      PeerEndCase{"socket_close_notify", false, PeerEndCase::kClosesWithNotify, -1,
                                  " SSL_read error errcode=6"},
                      PeerEndCase{"memory_close_notify", true, PeerEndCase::kClosesWithNotify, -1,
                                  " SSL_read error errcode=6"},
                      PeerEndCase{"socket_dropped", false, PeerEndCase::kDropsTheSocket, -1,
                                  " SSL_read error errcode="},
                      PeerEndCase{"memory_dropped", true, PeerEndCase::kDropsTheSocket, -1,
                                  " peer closed"}),
    [](const ::testing::TestParamInfo<PeerEndCase>& info) { return info.param.name; });

TEST_F(TlsChannelTest, AfterResetReadsAndWritesFail) {
  Connect();
  channel_->UseMemoryBios(nullptr);
  channel_->Reset();
  std::vector<uint8_t> buffer(16);
  std::string error;
  EXPECT_EQ(channel_->Read(buffer.data(), buffer.size(), &error), -1);
  EXPECT_EQ(channel_->Write(buffer.data(), buffer.size(), &error), -1);
}

}  // namespace
}  // namespace testing
}  // namespace redezur
