#ifndef REDEZUR_FUZZ_WS_FUZZ_SERVICE_H
#define REDEZUR_FUZZ_WS_FUZZ_SERVICE_H

// A dialog service on loopback for the WebSocket-chain targets: it takes the
// upgrade, answers the opening and closing commands of protocol modes 1, 2
// and 3 (Initialize, Start, Stop) as the service does, and sends whatever
// the target asks for. Each connection is known by its request path.
// Lives to the process exit.

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service_fuzz_texts.h"
#include "transport/websocket/ws_handshake.h"

namespace ws_fuzz {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline bool ReadFull(int fd, void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline bool WriteFull(int fd, const void* buffer, size_t n) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t put = ::send(fd, in, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    in += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// One client connection as the service sees it.
class Peer {
 public:
  Peer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& path() const { return path_; }

  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

  // One whole unmasked frame, as a server sends it.
  bool Send(uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
      frame.push_back(126);
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((n >> shift) & 0xff));
      }
    }
    frame += payload;
    std::lock_guard<std::mutex> lock(write_mutex_);
    return WriteFull(fd_, frame.data(), frame.size());
  }

  // A ping with a number of its own, then its pong: the client's receive
  // thread answers pings in the order of the frames, so every frame sent
  // before was handled by then. False when the connection ended first; a
  // connection that stays open without answering is a hung receive thread.
  bool Sync() {
    uint64_t number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) return false;
      number = ++pings_;
    }
    if (!Send(kPing, std::to_string(number))) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return pong_ >= number || !open_; })) {
      std::fprintf(stderr, "ws_fuzz: the receive thread no longer answers pings\n");
      std::abort();
    }
    return pong_ >= number;
  }

  // Waits until the service has answered the client's Start.
  bool WaitStarted(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return started_ || !open_; }) && started_;
  }

  // The frames of the client until it closes (on the peer's own thread).
  void Serve() {
    std::string message;
    uint8_t message_opcode = kText;
    for (;;) {
      uint8_t head[2];
      if (!ReadFull(fd_, head, 2)) break;
      const uint8_t opcode = head[0] & 0x0f;
      const bool fin = (head[0] & 0x80) != 0;
      uint64_t length = head[1] & 0x7f;
      if (length == 126 || length == 127) {
        uint8_t bytes[8];
        const size_t count = length == 126 ? 2 : 8;
        if (!ReadFull(fd_, bytes, count)) break;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[i];
      }
      // Commands are small; a client frame this long is no client of ours.
      if (length > (64u << 20)) break;
      uint8_t key[4] = {0, 0, 0, 0};
      if ((head[1] & 0x80) != 0 && !ReadFull(fd_, key, 4)) break;
      std::string payload(static_cast<size_t>(length), '\0');
      if (length > 0 && !ReadFull(fd_, &payload[0], payload.size())) break;
      for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
      if (opcode == kPing) {
        Send(kPong, payload);
      } else if (opcode == kPong) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t number = std::strtoull(payload.c_str(), nullptr, 10);
        if (number > pong_) pong_ = number;
        cv_.notify_all();
      } else if (opcode == kClose) {
        Send(kClose, payload.substr(0, 2));
        break;
      } else {
        if (opcode != kContinuation) {
          message_opcode = opcode;
          message.clear();
        }
        message += payload;
        if (fin && message_opcode == kText) OnCommand(message);
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    cv_.notify_all();
  }

 private:
  // The service's answer to the opening and closing commands; anything
  // else the client sends goes unanswered.
  void OnCommand(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
      if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return;
    } catch (const Json::Exception&) {
      return;  // nested deeper than the reader takes: a host text passed on
    }
    if (!root.isObject() || !root["header"].isObject()) return;
    const Json::Value& header = root["header"];
    int mode = 2;
    std::string name;
    if (header.isMember("action")) {
      mode = 3;
      const std::string action = header["action"].isString() ? header["action"].asString() : "";
      name = action == "run-task" ? "Start" : action == "finish-task" ? "Stop" : "";
    } else {
      if (header["namespace"].isString() && header["namespace"].asString() == "Conversation") {
        mode = 1;
      }
      name = header["name"].isString() ? header["name"].asString() : "";
    }
    if (header["task_id"].isString()) task_id_ = header["task_id"].asString();
    if (name == "Initialize") {
      Send(kText, service_fuzz::ServiceTexts::Event(mode, "Initialized", task_id_));
    } else if (name == "Start") {
      Send(kText, service_fuzz::ServiceTexts::Event(mode, "Started", task_id_));
      Send(kText,
           service_fuzz::ServiceTexts::Event(mode, "DialogStateChanged", task_id_, "Listening"));
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
      cv_.notify_all();
    } else if (name == "Stop") {
      Send(kText, service_fuzz::ServiceTexts::Event(mode, "Stopped", task_id_));
      Send(kClose, std::string("\x03\xe8", 2));
    }
  }

  int fd_;
  std::string path_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool started_ = false;
  uint64_t pings_ = 0;
  uint64_t pong_ = 0;
  std::string task_id_;  // the reading thread's only
};

class Service {
 public:
  static Service& Get() {
    static Service* service = new Service();  // left to the process exit
    return *service;
  }

  int port() const { return port_; }

  // Forgets the connection on `path`: the next one made there is new.
  void Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.erase(path);
  }

  // The connection on `path` once the client made it; null after `bound`.
  std::shared_ptr<Peer> WaitFor(const std::string& path, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return peers_.count(path) != 0; });
    auto it = peers_.find(path);
    return it == peers_.end() ? nullptr : it->second;
  }

 private:
  Service() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::fprintf(stderr, "ws_fuzz: no loopback service\n");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { AcceptLoop(); }).detach();
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] { Upgrade(fd); }).detach();
    }
  }

  // The client's upgrade request, answered with 101; then its frames.
  void Upgrade(int fd) {
    std::string request;
    char c;
    while (request.size() < 16384 && request.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) break;
      request.push_back(c);
    }
    const size_t path_begin = request.find(' ');
    const size_t path_end =
        path_begin == std::string::npos ? path_begin : request.find(' ', path_begin + 1);
    const std::string key_name = "Sec-WebSocket-Key: ";
    const size_t key_begin = request.find(key_name);
    if (path_end == std::string::npos || key_begin == std::string::npos) {
      ::close(fd);
      return;
    }
    const size_t key_end = request.find("\r\n", key_begin);
    const std::string key =
        request.substr(key_begin + key_name.size(), key_end - key_begin - key_name.size());
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        convtrans::ComputeWebSocketAccept(key) + "\r\n\r\n";
    auto peer =
        std::make_shared<Peer>(fd, request.substr(path_begin + 1, path_end - path_begin - 1));
    if (!WriteFull(fd, reply.data(), reply.size())) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peers_[peer->path()] = peer;
      cv_.notify_all();
    }
    peer->Serve();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
};

}  // namespace ws_fuzz

#endif  // REDEZUR_FUZZ_WS_FUZZ_SERVICE_H
