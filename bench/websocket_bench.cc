// Our WebSocket client against a Boost.Beast client, both talking to the
// same in-process Beast echo server on loopback, plus the masking kernel.
// Compare the items_per_second of the Ours/Beast pairs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/beast_ws.h"
#include "common/loopback_server.h"
#include "redezur/log.h"
#include "transport/websocket/web_socket_agent.h"
#include "transport/websocket/websocket_tcp.h"
#include "transport/websocket/ws_frame_writer.h"

// Heap allocations made by each thread, counted at malloc itself so that
// OpenSSL's are seen as well as operator new's.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}
namespace {
thread_local int64_t t_allocations = 0;
}  // namespace
extern "C" {
void* malloc(size_t size) {
  ++t_allocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  ++t_allocations;
  return __libc_realloc(p, size);
}
}

using redezur::bench::BeastWs;

namespace {

int64_t ThreadCpuNs() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time (ns) of every thread named `helper`, and of the calling thread
// when `with_self`: the client's work, whichever of its threads does it.
int64_t ClientCpuNs(const char* helper, bool with_self) {
  int64_t total = 0;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  if (DIR* dir = opendir("/proc/self/task")) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      std::ifstream comm(base + "/comm");
      std::string name;
      std::getline(comm, name);
      const bool is_self = std::atoi(entry->d_name) == self;
      if (!(is_self && with_self) && !(!is_self && name == helper)) continue;
      std::ifstream stat(base + "/schedstat");
      int64_t run_ns = 0;
      stat >> run_ns;
      total += run_ns;
    }
    closedir(dir);
  }
  return total;
}

// The receive spin of our connections (µs): WS_BENCH_SPIN_US, else off.
int BenchSpinUs() {
  const char* value = std::getenv("WS_BENCH_SPIN_US");
  return value != nullptr ? std::atoi(value) : 0;
}

void ReportClientCpu(benchmark::State& state, int64_t cpu_ns, int64_t messages) {
  if (messages > 0) {
    state.counters["client_cpu_ns_per_msg"] =
        static_cast<double>(cpu_ns) / static_cast<double>(messages);
  }
}

// Wall time of each iteration, for the round trip's median.
class IterationTimes {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() {
    times_.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_)
            .count());
  }
  void Report(benchmark::State& state) {
    if (times_.empty()) return;
    std::nth_element(times_.begin(), times_.begin() + times_.size() / 2, times_.end());
    state.counters["p50_ns"] = times_[times_.size() / 2];
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<double> times_;
};

// Echoes every message with its opcode; one thread per connection.
class EchoServer {
 public:
  int port() const { return server_.port(); }

 private:
  // Path "/sink" only reads; any other path echoes.
  static void Serve(BeastWs& ws) {
    ws.SetReadMessageMax(64u << 20);
    if (!ws.Accept()) return;
    const bool sink = ws.target() == "/sink";
    while (true) {
      if (!ws.Read()) return;
      if (!sink) {
        ws.SetText(ws.GotText());
        if (!ws.Write(ws.data(), ws.size())) return;
      }
      ws.Consume();
    }
  }

  redezur::bench::LoopbackServer server_{Serve};
};

EchoServer& Server() {
  static EchoServer* server = [] {
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kWarning);
    return new EchoServer();
  }();
  return *server;
}

// Counts echoed messages for the agent's receive thread.
class Counter : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  void Handle(util::WebsocketFrame* frame) override {
    if (frame->type == util::WebsocketFrame::kClose) return;
    Add(1);
  }
  void Add(uint64_t n) {
    count_.fetch_add(n, std::memory_order_release);
    if (sleeping_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_one();
    }
  }
  // Spins a moment before sleeping: the hand-over from the receive thread
  // is the harness's cost, not the client's.
  void WaitFor(uint64_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < until) {
      if (count_.load(std::memory_order_acquire) >= n) return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    cv_.wait(lock, [&] { return count_.load() >= n; });
    sleeping_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> sleeping_{false};
};

// Sends `batch` messages (`send` says whether one went out whole), then
// waits until `counter` has seen their echoes; one iteration. The client's
// CPU is the sending thread's and `receive_thread`'s.
template <class Send>
void CountedRoundTrips(benchmark::State& state, Counter& counter, const char* receive_thread,
                       int batch, Send send) {
  uint64_t expected = 0;
  // The harness's wait for the echoes is not the client's work: the main
  // thread counts only while it sends, the receive thread all along.
  const int64_t cpu_start = ClientCpuNs(receive_thread, false);
  int64_t send_cpu_ns = 0;
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    const int64_t send_start = ThreadCpuNs();
    for (int i = 0; i < batch; ++i) {
      if (!send()) state.SkipWithError("send failed");
    }
    send_cpu_ns += ThreadCpuNs() - send_start;
    expected += batch;
    counter.WaitFor(expected);
    times.Stop();
  }
  times.Report(state);
  ReportClientCpu(state, ClientCpuNs(receive_thread, false) - cpu_start + send_cpu_ns,
                  static_cast<int64_t>(expected));
  state.SetItemsProcessed(state.iterations() * batch);
}

// Writes `batch` copies of `payload` on a Beast stream (plain or TLS), then
// reads their echoes; one iteration.
void BeastRoundTrips(benchmark::State& state, BeastWs& ws, const std::vector<uint8_t>& payload,
                     int batch) {
  const int64_t cpu_start = ClientCpuNs("", true);
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    for (int i = 0; i < batch; ++i) {
      if (!ws.Write(payload.data(), payload.size())) state.SkipWithError(ws.error().c_str());
    }
    for (int i = 0; i < batch; ++i) {
      if (!ws.Read()) state.SkipWithError(ws.error().c_str());
      ws.Consume();
    }
    times.Stop();
  }
  times.Report(state);
  ReportClientCpu(state, ClientCpuNs("", true) - cpu_start,
                  static_cast<int64_t>(state.iterations()) * batch);
  state.SetItemsProcessed(state.iterations() * batch);
}

// Our agent against the echo server, text or binary messages.
void OursEcho(benchmark::State& state, bool text) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  convtrans::WebSocketUrl url;
  convtrans::MakeWebSocketUrl("ws", "127.0.0.1", Server().port(), "", &url);
  convtrans::WebSocketTcpOptions options;
  options.receive_spin_us = BenchSpinUs();
  auto conn = convtrans::WebSocketTcp::Connect(url, -1, "bench", 1, 2000, 2000, 2000, 10000, "",
                                               nullptr, options);
  convtrans::engine::webSocketAgent agent(std::move(conn));
  Counter counter;
  agent.SetHandler(&counter, nullptr);
  agent.Start();
  std::vector<uint8_t> binary(size, 0x5a);
  std::string message(size, 'a');
  CountedRoundTrips(state, counter, "webSocketAgent", batch, [&] {
    return (text ? agent.SendText(message) : agent.SendBinaryVector(binary)) ==
           static_cast<int>(size);
  });
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
  agent.Close();
}

void BeastEcho(benchmark::State& state, bool text) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  // Like ours, without Nagle: Beast writes a masked payload in 4 KiB
  // pieces, which it would hold back for the peer's delayed ACK.
  BeastWs ws;
  if (!ws.Connect(Server().port(), "127.0.0.1:" + std::to_string(Server().port()), "/")) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  ws.SetReadMessageMax(64u << 20);
  ws.SetText(text);
  std::vector<uint8_t> payload(size, text ? 'a' : 0x5a);
  BeastRoundTrips(state, ws, payload, batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
  ws.Close();
}

// The least a client with a receive thread can do: Beast only for the
// upgrade, then one prebuilt masked frame per send() and a bare reader
// thread that counts echoed bytes and hands them over like the agent does.
// Ours against this shows what the agent's own code costs; this against
// Beast shows the price of reading on a thread of its own.
void BM_TwoThreadFloor_Binary(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  BeastWs ws;
  if (!ws.Connect(Server().port(), "127.0.0.1:" + std::to_string(Server().port()), "/")) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  const int fd = ws.NativeHandle();
  // A zero masking key leaves the payload as it is; sizes up to 65535.
  std::vector<uint8_t> frame = {
      0x82, 0xfe, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0};
  frame.resize(frame.size() + size, 0x5a);
  const size_t echo_size = 4 + size;
  Counter counter;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "floorReader");
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t bytes = 0, delivered = 0;
    while (!stop.load()) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      bytes += static_cast<uint64_t>(n);
      const uint64_t now = bytes / echo_size;
      if (now > delivered) counter.Add(now - delivered);
      delivered = now;
    }
  });
  CountedRoundTrips(state, counter, "floorReader", batch, [&] {
    return send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
  });
  stop = true;
  shutdown(fd, SHUT_RDWR);
  reader.join();
}
BENCHMARK(BM_TwoThreadFloor_Binary)->Args({640, 1})->Args({640, 16})->UseRealTime();

void BM_Ours_Binary(benchmark::State& s) { OursEcho(s, false); }
void BM_Beast_Binary(benchmark::State& s) { BeastEcho(s, false); }
void BM_Ours_Text(benchmark::State& s) { OursEcho(s, true); }
void BM_Beast_Text(benchmark::State& s) { BeastEcho(s, true); }

// {payload bytes, messages in flight}
BENCHMARK(BM_Ours_Binary)->Args({640, 1})->Args({640, 16})->UseRealTime();
BENCHMARK(BM_Beast_Binary)->Args({640, 1})->Args({640, 16})->UseRealTime();
BENCHMARK(BM_Ours_Text)->Args({65536, 1})->Args({65536, 2})->UseRealTime();
BENCHMARK(BM_Beast_Text)->Args({65536, 1})->Args({65536, 2})->UseRealTime();

// The same over TLS: a Beast echo server behind TLS 1.2/1.3 with a
// self-signed certificate for 127.0.0.1 made by openssl at start-up.
class TlsEchoServer {
 public:
  TlsEchoServer() : dir_(MakeDir()) {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ok_ = std::system(command.c_str()) == 0;
    if (ok_) {
      tls_ = BeastWs::Tls::Server(dir_ + "/cert.pem", dir_ + "/key.pem");
      ok_ = tls_->ok();
    }
  }
  bool ok() const { return ok_; }
  int port() const { return server_.port(); }
  std::string cert() const { return dir_ + "/cert.pem"; }

 private:
  static std::string MakeDir() {
    char pattern[] = "/tmp/ws_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "/tmp";
  }
  void Serve(BeastWs& ws) {
    if (tls_ == nullptr) return;
    ws.SetReadMessageMax(64u << 20);
    if (!ws.Accept(tls_.get())) return;
    while (true) {
      if (!ws.Read()) return;
      ws.SetText(ws.GotText());
      if (!ws.Write(ws.data(), ws.size())) return;
      ws.Consume();
    }
  }

  std::string dir_;
  bool ok_ = false;
  std::unique_ptr<BeastWs::Tls> tls_;
  // Last: a connection may be served as soon as the server runs.
  redezur::bench::LoopbackServer server_{[this](BeastWs& ws) { Serve(ws); }};
};

TlsEchoServer& TlsServer() {
  static TlsEchoServer* server = [] {
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kWarning);
    return new TlsEchoServer();
  }();
  return *server;
}

void BM_OursTls_Binary(benchmark::State& state) {
  if (!TlsServer().ok()) {
    state.SkipWithError("no certificate");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  convtrans::WebSocketUrl url;
  convtrans::MakeWebSocketUrl("wss", "127.0.0.1", TlsServer().port(), "", &url);
  convtrans::WebSocketTcpOptions options;
  options.tls.ca_file = TlsServer().cert();
  options.receive_spin_us = BenchSpinUs();
  auto conn = convtrans::WebSocketTcp::Connect(url, -1, "bench", 1, 2000, 2000, 2000, 10000, "",
                                               nullptr, options);
  convtrans::engine::webSocketAgent agent(std::move(conn));
  Counter counter;
  agent.SetHandler(&counter, nullptr);
  agent.Start();
  std::vector<uint8_t> binary(size, 0x5a);
  CountedRoundTrips(state, counter, "webSocketAgent", batch,
                    [&] { return agent.SendBinaryVector(binary) == static_cast<int>(size); });
  agent.Close();
}

void BM_BeastTls_Binary(benchmark::State& state) {
  if (!TlsServer().ok()) {
    state.SkipWithError("no certificate");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  const std::unique_ptr<BeastWs::Tls> tls = BeastWs::Tls::Client("");
  BeastWs ws;
  if (!ws.Connect(TlsServer().port(), "127.0.0.1:" + std::to_string(TlsServer().port()), "/",
                  tls.get())) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  ws.SetReadMessageMax(64u << 20);
  ws.SetText(false);
  std::vector<uint8_t> payload(size, 0x5a);
  BeastRoundTrips(state, ws, payload, batch);
  ws.Close();
}

// Connect cost: resolve (an address here), TCP connect, TLS for wss, and
// the upgrade; the client thread's allocations per connect as a counter.
void OursConnect(benchmark::State& state, bool tls) {
  if (tls && !TlsServer().ok()) {
    state.SkipWithError("no certificate");
    return;
  }
  convtrans::WebSocketUrl url;
  convtrans::MakeWebSocketUrl(tls ? "wss" : "ws", "127.0.0.1",
                              tls ? TlsServer().port() : Server().port(), "", &url);
  convtrans::WebSocketTcpOptions options;
  if (tls) options.tls.ca_file = TlsServer().cert();
  int64_t allocations = 0;
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    const int64_t before = t_allocations;
    try {
      auto conn = convtrans::WebSocketTcp::Connect(url, -1, "bench", 1, 2000, 2000, 2000, 10000, "",
                                                   nullptr, options);
      allocations += t_allocations - before;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    times.Stop();
  }
  times.Report(state);
  if (state.iterations() > 0) {
    state.counters["allocs_per_connect"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
  }
}
// The same connects by a Beast client that keeps one TLS context, with
// the same checks: chain against the bench's root, and the address.
void BeastConnect(benchmark::State& state, bool tls) {
  if (tls && !TlsServer().ok()) {
    state.SkipWithError("no certificate");
    return;
  }
  const std::unique_ptr<BeastWs::Tls> context = BeastWs::Tls::Client(TlsServer().cert());
  const int port = tls ? TlsServer().port() : Server().port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string path = "/";
  BeastWs ws;
  int64_t allocations = 0;
  IterationTimes times;
  for (auto _ : state) {
    times.Start();
    const int64_t before = t_allocations;
    const bool connected = ws.Connect(port, host, path, tls ? context.get() : nullptr);
    allocations += t_allocations - before;
    if (!connected) {
      state.SkipWithError(ws.error().c_str());
      break;
    }
    times.Stop();
    ws.Reset();
  }
  times.Report(state);
  if (state.iterations() > 0) {
    state.counters["allocs_per_connect"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
  }
}
void BM_BeastConnect_Ws(benchmark::State& s) { BeastConnect(s, false); }
void BM_BeastConnect_Wss(benchmark::State& s) { BeastConnect(s, true); }
BENCHMARK(BM_BeastConnect_Ws)->UseRealTime();
BENCHMARK(BM_BeastConnect_Wss)->UseRealTime();

void BM_Connect_Ws(benchmark::State& s) { OursConnect(s, false); }
void BM_Connect_Wss(benchmark::State& s) { OursConnect(s, true); }
BENCHMARK(BM_Connect_Ws)->UseRealTime();
BENCHMARK(BM_Connect_Wss)->UseRealTime();

BENCHMARK(BM_OursTls_Binary)->Args({640, 1})->Args({640, 16})->Args({65536, 2})->UseRealTime();
BENCHMARK(BM_BeastTls_Binary)->Args({640, 1})->Args({640, 16})->Args({65536, 2})->UseRealTime();

// Bulk send: 640-byte binary frames into a server that only reads.
void BM_Ours_BulkSend640(benchmark::State& state) {
  convtrans::WebSocketUrl url;
  convtrans::MakeWebSocketUrl("ws", "127.0.0.1", Server().port(), "sink", &url);
  auto conn =
      convtrans::WebSocketTcp::Connect(url, -1, "bench", 1, 2000, 2000, 2000, 10000, "", nullptr);
  convtrans::engine::webSocketAgent agent(std::move(conn));
  agent.Start();
  std::vector<uint8_t> frame(640, 0x5a);
  for (auto _ : state) {
    if (agent.SendBinaryVector(frame) != 640) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 640);
  agent.Close();
}

void BM_Beast_BulkSend640(benchmark::State& state) {
  BeastWs ws;
  if (!ws.Connect(Server().port(), "127.0.0.1:" + std::to_string(Server().port()), "/sink")) {
    state.SkipWithError(ws.error().c_str());
    return;
  }
  ws.SetText(false);
  std::vector<uint8_t> frame(640, 0x5a);
  for (auto _ : state) {
    if (!ws.Write(frame.data(), frame.size())) state.SkipWithError(ws.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 640);
  ws.Close();
}

BENCHMARK(BM_Ours_BulkSend640)->UseRealTime();
BENCHMARK(BM_Beast_BulkSend640)->UseRealTime();

// Masking: the word-wise kernel against the plain byte loop.
void BM_MaskWordWise(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 7), dst(src.size());
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    convtrans::MaskCopy(src.data(), dst.data(), src.size(), key);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_MaskBytewise(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 7), dst(src.size());
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    for (size_t i = 0; i < src.size(); ++i) {
      dst[i] = src[i] ^ key[i % 4];
      benchmark::ClobberMemory();  // keeps the loop byte by byte
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

BENCHMARK(BM_MaskWordWise)->Arg(640)->Arg(65536);
BENCHMARK(BM_MaskBytewise)->Arg(640)->Arg(65536);

void BM_MaskingKey(benchmark::State& state) {
  uint8_t key[4];
  for (auto _ : state) {
    convtrans::NextMaskingKey(key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_MaskingKey);

}  // namespace

BENCHMARK_MAIN();
