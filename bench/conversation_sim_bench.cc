// What a host pays per 20 ms frame and per event in a push-to-talk
// conversation with the simulated dialog service (tools/dialog-sim, protocol
// mode 3, started here over ws:// and over wss:// with a CA and certificate
// made by openssl at start-up), through the public API with local engines
// off and PCM both ways at 16 kHz. The reference in the same run is a plain
// Boost.Beast client doing the same work on the host's own thread: the same
// commands, the same pacing and frames; between frames the host runs the
// client's asio loop until the next deadline, which reads every message,
// parses each text once with jsoncpp and calls the same host function. A
// frame costs it one write and one wait: the least a client can pay.
// The floor (Floor) makes the hops the library must make, on loops of its
// own that are the least such loops can be (bench/floor_loop.h): the host
// posts each frame to an "engine" loop, which posts it to an "audio" loop
// and waits for the answer; that loop posts the frame's sound level to a
// "callback" loop and then sends the frame, in the library's order; a
// receiver thread posts each text, parsed once, to the callback loop.
// Conversation/Floor is what the library adds beyond those hops
// (CONV_SIM_BENCH_FLOOR_LEVEL=after: the floor sends before it posts;
// CONV_SIM_BENCH_FLOOR_KEEPALIVE=1: the floor also runs the 100 ms
// keep-alive tick the library must; CONV_SIM_BENCH_FLOOR_CODE, below: its
// loops also run through a given spread of code per frame).
//
// Each turn: StartHumanSpeech, wait for the service's SpeechStarted, push
// N frames of 640 bytes on 20 ms deadlines (each starts with its sequence
// number), StopHumanSpeech, wait for the service's answer (texts and 6400
// bytes of audio). Both ends read CLOCK_MONOTONIC: the service records when
// each frame came off its socket and stamps each event with its send time.
//
// Counters per client and scheme; the table printed at the end gives each
// as Conversation/Plain and Conversation/Floor:
//   ul_p50_us, ul_p99_us  host push -> the service read the frame
//   dl_p50_us, dl_p99_us  service send stamp -> host callback (turn texts)
//   dl_audio_p50_us       service sent an audio frame -> host had all of it
//   cpu_ms_per_s          process CPU (getrusage) over the turn loop per
//                         wall second; the service is another process
//   cpu_us_per_frame      process CPU over the streaming stretches, per frame
//   cs_per_frame          context switches of the whole process during the
//                         streaming stretches, per frame
//   sys_per_frame         system calls likewise
// Both counts come from perf events opened with inherit before any client
// thread exists; where perf is refused, switches come from getrusage and
// sys_per_frame is -1. The Python service and loopback cost the same for
// both clients and dominate the latencies, so read the ratios: near 1 the
// library adds little. The per-thread split of the stretch follows the
// table (CONV_SIM_BENCH_THREADS=0 leaves it out). CONV_SIM_BENCH_TURNS and
// CONV_SIM_BENCH_FRAMES change the default 5 turns of 100 frames;
// CONV_SIM_BENCH_ROUNDS=N runs the three clients N times, each round in the
// other order, and gives the rounds' medians and their own ratios' medians;
// CONV_SIM_BENCH_RECORDS names a folder for the service's record of each
// connection.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <json/json.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/beast_ws.h"
#include "floor_code_lines.h"
#include "floor_loop.h"
#include "floor_ws_client.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "runtime/util/data_utils.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/transport/tls_test_certs.h"

using redezur::bench::BeastWs;

namespace {

constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz
constexpr auto kFramePeriod = std::chrono::milliseconds(20);
constexpr size_t kTurnAudioBytes = 6400;  // the service's default answer
constexpr uint32_t kFrameTag = 0x5eedf00d;
const char kStampMember[] = "\"send_ns\":";
const char kApiKey[] = "sk-bench-0123456789abcdef";
const char kHost[] = "127.0.0.1";

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}
const int kTurns = EnvInt("CONV_SIM_BENCH_TURNS", 5);
const int kFrames = EnvInt("CONV_SIM_BENCH_FRAMES", 100);
// Rounds of all three clients, each round in the other order: a single run
// of each is at the mercy of whatever else the machine did meanwhile.
const int kRounds = EnvInt("CONV_SIM_BENCH_ROUNDS", 1);
// Where the floor's audio loop posts the sound level: before each send, as
// the library must, or after the sends ("after"), to show what that order
// would save.
const bool kFloorLevelAfter = [] {
  const char* value = std::getenv("CONV_SIM_BENCH_FLOOR_LEVEL");
  return value != nullptr && std::strcmp(value, "after") == 0;
}();
// CONV_SIM_BENCH_FLOOR_KEEPALIVE=1 gives the floor the keep-alive thread the
// library must run: a 100 ms tick that checks the connection and the time
// since the last send.
const bool kFloorKeepAlive = [] {
  const char* value = std::getenv("CONV_SIM_BENCH_FLOOR_KEEPALIVE");
  return value != nullptr && std::atoi(value) != 0;
}();
// CONV_SIM_BENCH_FLOOR_CODE=A[,E[,C]]: the floor's audio, engine and callback
// loops each run through that many instruction-cache lines of code per frame
// (bench/floor_code_lines.h), to show what the spread of a frame's path
// costs apart from its instructions.
struct FloorCode {
  int audio = 0, engine = 0, callback = 0;
};
const FloorCode kFloorCode = [] {
  FloorCode code;
  if (const char* value = std::getenv("CONV_SIM_BENCH_FLOOR_CODE")) {
    (void)std::sscanf(value, "%d,%d,%d", &code.audio, &code.engine, &code.callback);
  }
  return code;
}();
std::atomic<uint32_t> g_code_sink{0};
void RunFloorCode(int lines) {
  if (lines > 0) g_code_sink.fetch_add(bench_floor::RunCodeLines(lines, g_code_sink.load()));
}
// The per-thread split costs a few system calls per thread and turn, outside
// the stretch; CONV_SIM_BENCH_THREADS=0 leaves it out.
const bool kPerThread = [] {
  const char* value = std::getenv("CONV_SIM_BENCH_THREADS");
  return value == nullptr || std::atoi(value) != 0;
}();

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Cached: the host's callbacks ask for it, and a system call there would
// count against the client.
pid_t Tid() {
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// ---------------------------------------------------------------------------
// Counting context switches and system calls.

long PerfOpen(uint32_t type, uint64_t config, pid_t pid, bool inherit) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.size = sizeof(attr);
  attr.type = type;
  attr.config = config;
  attr.inherit = inherit ? 1 : 0;
  attr.exclude_hv = 1;
  return syscall(SYS_perf_event_open, &attr, pid, -1, -1, 0);
}

uint64_t PerfRead(int fd) {
  uint64_t value = 0;
  if (fd < 0 || read(fd, &value, sizeof(value)) != sizeof(value)) return 0;
  return value;
}

// The id of raw_syscalls:sys_enter, or -1.
int64_t SysEnterId() {
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
    int64_t id = -1;
    if (in >> id) return id;
  }
  return -1;
}

struct Counts {
  uint64_t switches = 0;
  uint64_t syscalls = 0;
  uint64_t cpu_ns = 0;  // per thread only
  uint64_t faults = 0;  // minor page faults, per thread only
};

// Whole-process counters, opened once before any client thread exists so
// that inherit covers every thread made later (the service processes are
// started before, so they are not counted).
class ProcessCounters {
 public:
  void Open() {
    sys_enter_id_ = SysEnterId();
    switches_fd_ = static_cast<int>(
        PerfOpen(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, 0, /*inherit=*/true));
    if (sys_enter_id_ >= 0) {
      syscalls_fd_ = static_cast<int>(PerfOpen(
          PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(sys_enter_id_), 0, /*inherit=*/true));
    }
  }
  bool perf_switches() const { return switches_fd_ >= 0; }
  bool perf_syscalls() const { return syscalls_fd_ >= 0; }
  int64_t sys_enter_id() const { return sys_enter_id_; }
  Counts Read() const {
    Counts c;
    if (switches_fd_ >= 0) {
      c.switches = PerfRead(switches_fd_);
    } else {
      rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      c.switches = static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
    }
    c.syscalls = PerfRead(syscalls_fd_);
    return c;
  }

 private:
  int switches_fd_ = -1;
  int syscalls_fd_ = -1;
  int64_t sys_enter_id_ = -1;
};

ProcessCounters g_counters;

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
  }
  return out;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Time one thread ran, in ns (the scheduler's own account).
uint64_t ThreadCpuNs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

// Minor page faults of one thread (field 10 of its stat line).
uint64_t ThreadMinorFaults(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name may hold spaces: the fields count from its closing parenthesis.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// Voluntary plus involuntary switches of one thread, when perf is refused.
uint64_t ProcSwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

// The same counts per thread that exists when the stretch starts; threads
// made during it show only in the process total. The calling thread's
// counters are read last at the start and first at the end, so that the
// reads of the others fall outside its stretch.
class ThreadCounters {
 public:
  void Start() {
    threads_.clear();
    const pid_t self = Tid();
    for (pid_t tid : ThreadIds()) {
      Thread t;
      t.tid = tid;
      t.switches_fd = static_cast<int>(
          PerfOpen(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid, /*inherit=*/false));
      if (g_counters.sys_enter_id() >= 0) {
        t.syscalls_fd = static_cast<int>(PerfOpen(
            PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(g_counters.sys_enter_id()), tid, false));
      }
      threads_.push_back(t);
    }
    std::stable_partition(threads_.begin(), threads_.end(),
                          [self](const Thread& t) { return t.tid != self; });
    for (Thread& t : threads_) t.start = ReadThread(t);
  }
  // Adds each thread's counts of the stretch to *into (by tid).
  void Stop(std::map<pid_t, Counts>* into) {
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
      const Counts end = ReadThread(*it);
      Counts& sum = (*into)[it->tid];
      sum.switches += end.switches - it->start.switches;
      sum.syscalls += end.syscalls - it->start.syscalls;
      sum.cpu_ns += end.cpu_ns - it->start.cpu_ns;
      sum.faults += end.faults - it->start.faults;
    }
    for (Thread& t : threads_) {
      if (t.switches_fd >= 0) close(t.switches_fd);
      if (t.syscalls_fd >= 0) close(t.syscalls_fd);
    }
    threads_.clear();
  }

 private:
  struct Thread {
    pid_t tid = 0;
    int switches_fd = -1;
    int syscalls_fd = -1;
    Counts start;
  };
  static Counts ReadThread(const Thread& t) {
    Counts c;
    c.switches = t.switches_fd >= 0 ? PerfRead(t.switches_fd) : ProcSwitches(t.tid);
    c.syscalls = PerfRead(t.syscalls_fd);
    c.cpu_ns = ThreadCpuNs(t.tid);
    c.faults = ThreadMinorFaults(t.tid);
    return c;
  }

  std::vector<Thread> threads_;
};

// ---------------------------------------------------------------------------
// The host: what arrives, from either client, and when.

enum class Kind { kStarted, kSpeechStarted, kRespondingEnded, kListening, kOther };

// What a service text is to the host; a Started also gives its dialog id.
Kind KindOf(const Json::Value& output, std::string* started_dialog_id) {
  const std::string event = output["event"].asString();
  if (event == "Started") {
    *started_dialog_id = output["dialog_id"].asString();
    return Kind::kStarted;
  }
  if (event == "SpeechStarted") return Kind::kSpeechStarted;
  if (event == "RespondingEnded") return Kind::kRespondingEnded;
  if (event == "DialogStateChanged" && output["state"].asString() == "Listening") {
    return Kind::kListening;
  }
  return Kind::kOther;
}

class Host {
 public:
  void Reset(size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = speech_started_ = answers_ = 0;
    responding_ended_ = false;
    audio_bytes_ = 0;
    downlink_us_.clear();
    downlink_us_.reserve(1024);
    stamps_.clear();
    stamps_.reserve(1024);
    audio_.clear();
    audio_.reserve(1024);
    push_ns_.assign(frames, 0);
    delivery_tid_ = 0;
  }

  // Called on the client's delivery thread.
  void OnText(Kind kind, const char* text, int64_t now_ns) {
    const char* stamp = text != nullptr ? std::strstr(text, kStampMember) : nullptr;
    // The answers to the library's keep-alive have no counterpart in the
    // plain client's run.
    if (stamp != nullptr && std::strstr(text, "\"HeartBeat\"") != nullptr) stamp = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    delivery_tid_ = Tid();
    // Started comes before the loop in the plain client's run; a stamp seen
    // before is a re-delivery (push-to-talk hands the held Listening over
    // again when the next turn starts), not a new one-way time.
    if (stamp != nullptr && collecting_ && kind != Kind::kStarted) {
      const int64_t sent = std::strtoll(stamp + sizeof(kStampMember) - 1, nullptr, 10);
      if (std::find(stamps_.begin(), stamps_.end(), sent) == stamps_.end()) {
        stamps_.push_back(sent);
        downlink_us_.push_back(static_cast<double>(now_ns - sent) / 1000.0);
      }
    }
    bool wake = false;
    if (kind == Kind::kStarted) wake = ++started_ > 0;
    if (kind == Kind::kSpeechStarted) wake = ++speech_started_ > 0;
    if (kind == Kind::kRespondingEnded) responding_ended_ = true;
    // Only the Listening after the answer ends the turn: a client may
    // report Idle earlier (push-to-talk does when the speech stops).
    if (kind == Kind::kListening && responding_ended_) {
      responding_ended_ = false;
      wake = ++answers_ > 0;
    }
    // The waiting host is woken only when what it waits for changed: a
    // wake-up per event would cost the delivering thread a round trip the
    // plain client, whose host delivers to itself, never pays.
    if (wake) cv_.notify_all();
  }
  void OnAudio(size_t bytes, int64_t now_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivery_tid_ = Tid();
    const bool turn_audio_done = audio_bytes_ % kTurnAudioBytes + bytes >= kTurnAudioBytes;
    audio_bytes_ += bytes;
    audio_.push_back({now_ns, audio_bytes_});
    if (turn_audio_done) cv_.notify_all();
  }

  bool Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ > 0;
  }
  bool SpeechStarted(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return speech_started_ >= count;
  }
  bool TurnDone(int turn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_ >= turn && audio_bytes_ >= kTurnAudioBytes * static_cast<size_t>(turn);
  }

  bool WaitStarted(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return started_ > 0; });
  }
  bool WaitSpeechStarted(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return speech_started_ >= count; });
  }
  // The end of the turn-th answer: its audio and the dialog back at Listening.
  bool WaitTurnDone(int turn, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return answers_ >= turn && audio_bytes_ >= kTurnAudioBytes * static_cast<size_t>(turn);
    });
  }

  // Event times count only inside the turn loop: connecting and closing
  // differ between the clients.
  void Collect(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    collecting_ = on;
  }
  void Pushed(size_t seq, int64_t ns) { push_ns_[seq] = ns; }
  const std::vector<int64_t>& push_ns() const { return push_ns_; }

  std::vector<double> DownlinkUs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return downlink_us_;
  }
  // One time per service audio frame: when the host had received all of
  // its bytes (the client may cut the audio differently).
  std::vector<double> AudioDownlinkUs(const Json::Value& sent_ns, const Json::Value& sizes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    size_t end = 0;
    size_t k = 0;
    for (Json::ArrayIndex i = 0; i < sent_ns.size() && i < sizes.size(); ++i) {
      end += sizes[i].asUInt64();
      while (k < audio_.size() && audio_[k].second < end) ++k;
      if (k == audio_.size()) break;
      out.push_back(static_cast<double>(audio_[k].first - sent_ns[i].asInt64()) / 1000.0);
    }
    return out;
  }
  pid_t delivery_tid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivery_tid_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  int speech_started_ = 0;
  int answers_ = 0;
  bool collecting_ = false;
  bool responding_ended_ = false;
  size_t audio_bytes_ = 0;
  std::vector<double> downlink_us_;
  std::vector<int64_t> stamps_;
  std::vector<std::pair<int64_t, size_t>> audio_;  // arrival, bytes so far
  std::vector<int64_t> push_ns_;
  pid_t delivery_tid_ = 0;
};

// ---------------------------------------------------------------------------
// The services and the trust they need.

struct Services {
  redezur::testing::TlsTestCerts certs;
  redezur::testing::DialogSimPeer ws;
  redezur::testing::DialogSimPeer wss;
  std::string error;

  bool Start() {
    const std::string script = R"({"mode":3,"stamp_events":true})";
    if (!certs.Create()) {
      error = certs.error();
      return false;
    }
    if (!ws.Start(script)) {
      error = ws.error();
      return false;
    }
    if (!wss.Start(script, certs.trusted().cert, certs.trusted().key)) {
      error = wss.error();
      return false;
    }
    // Both clients trust the system's roots; the test CA is made one.
    setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
    return true;
  }
  redezur::testing::DialogSimPeer& Of(bool tls) { return tls ? wss : ws; }
};

Services* g_services = nullptr;

// The record of the connection that asked for `path`; null when missing.
Json::Value ConnectionOf(redezur::testing::DialogSimPeer& sim, const std::string& path) {
  for (int i = 0;; ++i) {
    Json::Value c = sim.Connection(i);
    if (c.isNull()) return c;
    if (c["path"].asString() == path) return c;
  }
}

// host push -> service receipt, matched by the number at the frame's start.
std::vector<double> UplinkUs(const Json::Value& connection, const std::vector<int64_t>& push_ns,
                             size_t* matched) {
  std::vector<double> out;
  const Json::Value& heads = connection["binary_heads"];
  const Json::Value& recv = connection["binary_recv_ns"];
  std::vector<bool> seen(push_ns.size(), false);
  for (Json::ArrayIndex i = 0; i < heads.size() && i < recv.size(); ++i) {
    const std::string hex = heads[i].asString();
    if (hex.size() < 16) continue;
    uint8_t bytes[8];
    for (int b = 0; b < 8; ++b) {
      bytes[b] =
          static_cast<uint8_t>(std::stoul(hex.substr(static_cast<size_t>(b) * 2, 2), nullptr, 16));
    }
    uint32_t seq = 0;
    uint32_t tag = 0;
    std::memcpy(&seq, bytes, 4);
    std::memcpy(&tag, bytes + 4, 4);
    if (tag != kFrameTag || seq >= push_ns.size() || seen[seq] || push_ns[seq] == 0) continue;
    seen[seq] = true;
    out.push_back(static_cast<double>(recv[i].asInt64() - push_ns[seq]) / 1000.0);
  }
  *matched = out.size();
  return out;
}

// ---------------------------------------------------------------------------
// Client 1: the library's public API.

void OnConvEvent(redezur::ConvEvent* event, void* user) {
  const int64_t now = NowNs();
  Host* host = static_cast<Host*>(user);
  const redezur::ConvEvent::ConvEventType type = event->GetMsgType();
  if (type == redezur::ConvEvent::kBinary) {
    host->OnAudio(static_cast<size_t>(event->GetBinaryDataSize()), now);
    return;
  }
  Kind kind = Kind::kOther;
  if (type == redezur::ConvEvent::kSentenceBegin) kind = Kind::kSpeechStarted;
  if (type == redezur::ConvEvent::kConversationStarted) kind = Kind::kStarted;
  if (type == redezur::ConvEvent::kDataOutputCompleted) kind = Kind::kRespondingEnded;
  // Push-to-talk holds the service's Listening back and tells the host Idle.
  if (type == redezur::ConvEvent::kDialogStateChanged &&
      (event->GetDialogStateChanged() == redezur::kDialogListening ||
       event->GetDialogStateChanged() == redezur::kDialogIdle)) {
    kind = Kind::kListening;
  }
  host->OnText(kind, event->GetAllResponse(), now);
}

class ConversationClient {
 public:
  explicit ConversationClient(Host* host) : host_(host) {}
  ~ConversationClient() { Close(); }

  bool Connect(bool tls, int port, const std::string& path) {
    conversation_ = redezur::Conversation::CreateConversation(&OnConvEvent, nullptr, host_);
    if (conversation_ == nullptr) return false;
    const std::string url =
        std::string(tls ? "wss://" : "ws://") + kHost + ":" + std::to_string(port) + path;
    const std::string config =
        R"({"url":")" + url + R"(","ws_version":3,"mode":"push_to_talk","apikey":")" + kApiKey +
        R"(","app_id":"bench","workspace_id":"bench","sample_rate":16000,)"
        R"("upstream":{"audio_format":"pcm","sample_rate":16000},)"
        R"("downstream":{"audio_format":"pcm","sample_rate":16000},)"
        R"("enable_aec_module":false,"enable_vad_module":false,"enable_kws_module":false,)"
        R"("log_level":"error"})";
    return conversation_->Connect(config.c_str()) == 0;
  }
  bool StartSpeech() { return conversation_->SetAction(redezur::kStartHumanSpeech) == 0; }
  bool Push(const uint8_t* frame, size_t size) {
    return conversation_->SendAudioData(frame, size, redezur::kEncoderTypePcm) == 0;
  }
  bool StopSpeech() { return conversation_->SetAction(redezur::kStopHumanSpeech) == 0; }
  // The library runs on threads of its own: the host only sleeps or waits.
  void SleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
  }
  bool AwaitSpeechStarted(int count, std::chrono::milliseconds timeout) {
    return host_->WaitSpeechStarted(count, timeout);
  }
  bool AwaitTurnDone(int turn, std::chrono::milliseconds timeout) {
    return host_->WaitTurnDone(turn, timeout);
  }
  void Close() {
    if (conversation_ == nullptr) return;
    conversation_->Disconnect();
    conversation_->DestroyConversation();
    delete conversation_;
    conversation_ = nullptr;
  }

 private:
  Host* host_;
  redezur::Conversation* conversation_ = nullptr;
};

// ---------------------------------------------------------------------------
// Client 2: a plain Beast client.

std::string NewTaskId() {
  static std::mt19937_64 random(std::random_device{}());
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// The library's mode-3 command texts, as the service records them.
std::string RunTask(const std::string& task_id) {
  return R"({"header":{"action":"run-task","streaming":"duplex","task_id":")" + task_id +
         R"("},"payload":{"function":"generation","input":{"app_id":"bench","directive":"Start",)"
         R"("workspace_id":"bench"},"model":"multimodal-dialog","parameters":{"downstream":)"
         R"({"audio_format":"pcm","sample_rate":16000},"upstream":{"audio_format":"pcm",)"
         R"("enable_server_vad_start":true,"mode":"push2talk","sample_rate":16000}},)"
         R"("task":"multimodal-generation","task_group":"aigc"}})";
}
std::string ContinueTask(const std::string& task_id, const std::string& dialog_id,
                         const char* directive) {
  return R"({"header":{"action":"continue-task","streaming":"duplex","task_id":")" + task_id +
         R"("},"payload":{"input":{"dialog_id":")" + dialog_id + R"(","directive":")" + directive +
         R"("}}})";
}
std::string FinishTask(const std::string& task_id, const std::string& dialog_id) {
  return R"({"header":{"action":"finish-task","streaming":"duplex","task_id":")" + task_id +
         R"("},"payload":{"input":{"dialog_id":")" + dialog_id +
         R"(","directive":"Stop"},"model":""}})";
}

class PlainClient {
 public:
  explicit PlainClient(Host* host) : host_(host) {
    Json::CharReaderBuilder builder;
    reader_.reset(builder.newCharReader());
  }
  ~PlainClient() { Close(); }

  bool Connect(bool tls, int port, const std::string& path) {
    const std::string host = std::string(kHost) + ":" + std::to_string(port);
    ws_.SetAuthorization(std::string("bearer ") + kApiKey);
    // As the library checks (see BeastWs::Tls::ClientFor).
    if (tls) tls_ = BeastWs::Tls::ClientFor(kHost);
    if (!ws_.Connect(port, host, path, tls_.get())) return false;
    connected_ = true;
    ReadNext();
    task_id_ = NewTaskId();
    Post(true, RunTask(task_id_));
    return Pump([this] { return host_->Started(); }, std::chrono::seconds(5));
  }
  bool StartSpeech() {
    Post(true, ContinueTask(task_id_, DialogId(), "SendSpeech"));
    return true;
  }
  bool Push(const uint8_t* frame, size_t size) {
    Post(false, std::string(reinterpret_cast<const char*>(frame), size));
    return true;
  }
  bool StopSpeech() {
    Post(true, ContinueTask(task_id_, DialogId(), "StopSpeech"));
    return true;
  }
  // Between frames the host runs the client's loop until the deadline.
  void SleepUntil(std::chrono::steady_clock::time_point deadline) { ws_.RunUntil(deadline); }
  bool AwaitSpeechStarted(int count, std::chrono::milliseconds timeout) {
    return Pump([&] { return host_->SpeechStarted(count); }, timeout);
  }
  bool AwaitTurnDone(int turn, std::chrono::milliseconds timeout) {
    return Pump([&] { return host_->TurnDone(turn); }, timeout);
  }
  // finish-task; the service answers Stopped and closes.
  void Close() {
    if (!connected_) return;
    connected_ = false;
    Post(true, FinishTask(task_id_, DialogId()));
    if (!Pump([this] { return closed_; }, std::chrono::seconds(3))) {
      ws_.Shutdown();
      Pump([this] { return closed_; }, std::chrono::seconds(1));
    }
  }

 private:
  struct Outgoing {
    bool text;
    std::string data;
  };

  std::string DialogId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialog_id_;
  }

  // Runs the loop, one handler at a time, until `done` or the time-out.
  template <class Done>
  bool Pump(Done done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    ws_.Restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (ws_.RunOneUntil(until) == 0) ws_.Restart();
    }
    return true;
  }

  // The write starts at once (asio tries the socket before it waits).
  void Post(bool text, std::string data) {
    out_.push_back(Outgoing{text, std::move(data)});
    if (out_.size() == 1) WriteNext();
  }
  void WriteNext() {
    const Outgoing& next = out_.front();
    ws_.SetText(next.text);
    ws_.AsyncWrite(next.data.data(), next.data.size(), &PlainClient::Written, this);
  }
  static void Written(void* context, bool ok) {
    auto* self = static_cast<PlainClient*>(context);
    self->out_.pop_front();
    if (ok && !self->out_.empty()) self->WriteNext();
  }

  void ReadNext() { ws_.AsyncRead(&PlainClient::Read, this); }
  static void Read(void* context, bool ok) { static_cast<PlainClient*>(context)->OnRead(ok); }
  void OnRead(bool ok) {
    const int64_t now = NowNs();
    if (!ok) {
      closed_ = true;
      return;
    }
    if (ws_.GotText()) {
      text_.assign(ws_.data(), ws_.size());
      Deliver(now);
    } else {
      host_->OnAudio(ws_.size(), now);
    }
    ws_.Consume();
    ReadNext();
  }
  // Every text is parsed once, as any client must, then handed over.
  void Deliver(int64_t now) {
    Json::Value doc;
    if (!reader_->parse(text_.data(), text_.data() + text_.size(), &doc, nullptr)) return;
    std::string dialog_id;
    const Kind kind = KindOf(doc["payload"]["output"], &dialog_id);
    if (kind == Kind::kStarted) {
      std::lock_guard<std::mutex> lock(mutex_);
      dialog_id_ = dialog_id;
    }
    host_->OnText(kind, text_.c_str(), now);
  }

  Host* host_;
  std::unique_ptr<BeastWs::Tls> tls_;
  BeastWs ws_;
  bool connected_ = false;
  std::string text_;
  std::unique_ptr<Json::CharReader> reader_;
  std::deque<Outgoing> out_;
  std::mutex mutex_;
  bool closed_ = false;
  std::string task_id_;
  std::string dialog_id_;
};

// ---------------------------------------------------------------------------
// Client 3: the floor of the library's threads, on loops that are not the
// library's (bench/floor_loop.h). Each frame makes the hops the library
// must make: the host writes it into a ring under one short lock and posts
// to an "engine" loop without waiting; that loop posts to an "audio" loop
// and waits for its answer (a futex word); the audio loop posts each
// frame's sound level to a "callback" loop (which calls the host), then
// sends the frame as a binary frame and answers. A receiver thread reads the
// connection, parses each text once and posts it to the callback loop.

class FloorRing {
 public:
  explicit FloorRing(size_t capacity) : bytes_(capacity) {}
  bool Write(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes_.size() - (tail_ - head_) < length) return false;
    for (size_t i = 0; i < length; ++i) bytes_[(tail_ + i) % bytes_.size()] = data[i];
    tail_ += length;
    return true;
  }
  size_t Read(uint8_t* out, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(max, tail_ - head_);
    for (size_t i = 0; i < n; ++i) out[i] = bytes_[(head_ + i) % bytes_.size()];
    head_ += n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

class FloorClient {
 public:
  explicit FloorClient(Host* host) : host_(host), ring_(512000) {
    Json::CharReaderBuilder builder;
    reader_.reset(builder.newCharReader());
  }
  ~FloorClient() { Close(); }

  bool Connect(bool tls, int port, const std::string& path) {
    if (!ws_.Connect(tls, kHost, port, path, std::string("bearer ") + kApiKey)) return false;
    connected_ = true;
    receiver_ = std::thread([this] { Receive(); });
    pthread_setname_np(receiver_.native_handle(), "floor_receiver");
    if (kFloorKeepAlive) {
      keep_alive_ = std::thread([this] { KeepAlive(); });
      pthread_setname_np(keep_alive_.native_handle(), "floor_keepalive");
    }
    task_id_ = NewTaskId();
    if (!ws_.Send(bench_floor::FloorWsClient::kText, RunTask(task_id_).data(),
                  RunTask(task_id_).size())) {
      return false;
    }
    return host_->WaitStarted(std::chrono::seconds(5));
  }
  bool StartSpeech() { return SendText(ContinueTask(task_id_, DialogId(), "SendSpeech")); }
  bool Push(const uint8_t* frame, size_t size) {
    if (!ring_.Write(frame, size)) return false;
    return engine_.Post(&EngineUpdate, this, 0);
  }
  bool StopSpeech() { return SendText(ContinueTask(task_id_, DialogId(), "StopSpeech")); }
  void SleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
  }
  bool AwaitSpeechStarted(int count, std::chrono::milliseconds timeout) {
    return host_->WaitSpeechStarted(count, timeout);
  }
  bool AwaitTurnDone(int turn, std::chrono::milliseconds timeout) {
    return host_->WaitTurnDone(turn, timeout);
  }
  // finish-task; the service answers Stopped and closes.
  void Close() {
    if (!connected_) return;
    connected_ = false;
    SendText(FinishTask(task_id_, DialogId()));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      closed_cv_.wait_for(lock, std::chrono::seconds(3), [this] { return closed_; });
    }
    ws_.Shutdown();
    receiver_.join();
    keep_alive_stop_ = true;
    if (keep_alive_.joinable()) keep_alive_.join();
  }

 private:
  struct Text {
    Kind kind;
    std::string text;
  };

  bool SendText(const std::string& text) {
    return ws_.Send(bench_floor::FloorWsClient::kText, text.data(), text.size());
  }
  std::string DialogId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialog_id_;
  }

  // "engine" loop: hands the frame on and waits for the audio loop.
  static void EngineUpdate(void* context, int64_t) {
    auto* self = static_cast<FloorClient*>(context);
    RunFloorCode(kFloorCode.engine);
    self->answer_.Reset();
    if (self->audio_.Post(&AudioUpdate, self, 0)) self->answer_.Wait(2000);
  }
  // "audio" loop: posts each frame's sound level and sends the frame, as
  // the library does (the level first), or with CONV_SIM_BENCH_FLOOR_LEVEL=
  // after sends first and posts the last level after answering.
  static void AudioUpdate(void* context, int64_t) {
    auto* self = static_cast<FloorClient*>(context);
    int level = 0;
    float db = 0;
    bool any = false;
    size_t n;
    while ((n = self->ring_.Read(self->frame_, sizeof(self->frame_))) > 0) {
      RunFloorCode(kFloorCode.audio);
      redezur::DataUtils::CalSoundLevelInDB(reinterpret_cast<const short*>(self->frame_),
                                            static_cast<int>(n), &level, &db);
      if (!kFloorLevelAfter) self->callback_.Post(&DeliverLevel, self, level);
      self->ws_.Send(bench_floor::FloorWsClient::kBinary, self->frame_, n);
      self->last_send_ns_.store(NowNs());
      any = true;
    }
    self->answer_.Give(0);
    if (kFloorLevelAfter && any) self->callback_.Post(&DeliverLevel, self, level);
  }
  static void DeliverLevel(void* context, int64_t) {
    RunFloorCode(kFloorCode.callback);
    static_cast<FloorClient*>(context)->host_->OnText(Kind::kOther, "", NowNs());
  }
  static void DeliverText(void* context, int64_t arg) {
    const int64_t now = NowNs();
    std::unique_ptr<Text> text(reinterpret_cast<Text*>(arg));
    static_cast<FloorClient*>(context)->host_->OnText(text->kind, text->text.c_str(), now);
  }
  static void DeliverAudio(void* context, int64_t bytes) {
    static_cast<FloorClient*>(context)->host_->OnAudio(static_cast<size_t>(bytes), NowNs());
  }

  // The library's keep-alive tick: every 100 ms it looks at the connection
  // and the time since the last send, and after 15 s of silence sends 640
  // zero bytes (within these turns that never falls due: only the tick costs).
  void KeepAlive() {
    constexpr int64_t kSilenceNs = 15000LL * 1000000LL;
    static const uint8_t kZeros[640] = {};
    while (!keep_alive_stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (connected_ && NowNs() - last_send_ns_.load() > kSilenceNs) {
        ws_.Send(bench_floor::FloorWsClient::kBinary, kZeros, sizeof(kZeros));
        last_send_ns_.store(NowNs());
      }
    }
  }

  // The receiver: every text parsed once, then handed over.
  void Receive() {
    bench_floor::FloorWsClient::Opcode opcode;
    std::string payload;
    while (ws_.Receive(-1, &opcode, &payload)) {
      if (opcode == bench_floor::FloorWsClient::kBinary) {
        callback_.Post(&DeliverAudio, this, static_cast<int64_t>(payload.size()));
        continue;
      }
      if (opcode != bench_floor::FloorWsClient::kText) continue;
      Json::Value doc;
      if (!reader_->parse(payload.data(), payload.data() + payload.size(), &doc, nullptr)) {
        continue;
      }
      std::string dialog_id;
      const Kind kind = KindOf(doc["payload"]["output"], &dialog_id);
      if (kind == Kind::kStarted) {
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_id_ = dialog_id;
      }
      auto* text = new Text{kind, std::move(payload)};
      if (!callback_.Post(&DeliverText, this, reinterpret_cast<int64_t>(text))) delete text;
      payload.clear();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    closed_cv_.notify_all();
  }

  Host* host_;
  FloorRing ring_;
  bench_floor::FloorWsClient ws_;
  bench_floor::FutexAnswer answer_;
  uint8_t frame_[kFrameBytes];
  std::unique_ptr<Json::CharReader> reader_;
  // Declared after what their tasks use, so that they stop first.
  bench_floor::FloorLoop callback_{"floor_callback"};
  bench_floor::FloorLoop audio_{"floor_audio"};
  bench_floor::FloorLoop engine_{"floor_engine"};
  std::thread receiver_;
  std::thread keep_alive_;
  std::atomic<bool> keep_alive_stop_{false};
  std::atomic<int64_t> last_send_ns_{0};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  std::string task_id_;
  std::string dialog_id_;
};

// ---------------------------------------------------------------------------
// The turn loop, the same for three clients.

struct Result {
  double ul_p50 = NAN, ul_p99 = NAN, dl_p50 = NAN, dl_p99 = NAN, dl_audio_p50 = NAN;
  double cpu_ms_per_s = NAN, cpu_us_per_frame = NAN, cs_per_frame = NAN, sys_per_frame = NAN;
  double ul_lost = 0;
  // Per thread over the streaming stretches: name, counts.
  std::vector<std::pair<std::string, Counts>> threads;
  Counts total;
};

// One result per round, in round order, by client and scheme.
std::map<std::string, std::vector<Result>>& Results() {
  static auto* results = new std::map<std::string, std::vector<Result>>();
  return *results;
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Client>
void RunTurns(benchmark::State& state, const std::string& name, bool tls) {
  static int runs = 0;
  const std::string path = "/bench/" + name + "/" + std::to_string(++runs);
  redezur::testing::DialogSimPeer& sim = g_services->Of(tls);
  const size_t frames = static_cast<size_t>(kTurns) * static_cast<size_t>(kFrames);
  Host host;
  host.Reset(frames);
  Result result;
  std::map<pid_t, Counts> per_thread;
  Counts stretch;
  double stretch_cpu_s = 0;
  ThreadCounters thread_counters;
  bool complete = false;
  {
    Client client(&host);
    if (!client.Connect(tls, sim.port(), path)) {
      state.SkipWithError("connect failed");
      return;
    }
    std::vector<uint8_t> frame(kFrameBytes, 0x01);
    std::memcpy(frame.data() + 4, &kFrameTag, 4);
    int turn = 0;
    host.Collect(true);
    const double cpu_start = CpuSeconds();
    const int64_t wall_start = NowNs();
    for (auto _ : state) {
      if (!client.StartSpeech() || !client.AwaitSpeechStarted(turn + 1, std::chrono::seconds(5))) {
        state.SkipWithError("the service did not start the speech");
        break;
      }
      if (kPerThread) thread_counters.Start();
      const Counts before = g_counters.Read();
      const double stretch_cpu_start = CpuSeconds();
      auto deadline = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
        client.SleepUntil(deadline);
        const uint32_t seq = static_cast<uint32_t>(turn * kFrames + i);
        std::memcpy(frame.data(), &seq, 4);
        host.Pushed(seq, NowNs());
        if (!client.Push(frame.data(), frame.size())) state.SkipWithError("push refused");
        deadline += kFramePeriod;
      }
      client.SleepUntil(deadline);
      stretch_cpu_s += CpuSeconds() - stretch_cpu_start;
      const Counts after = g_counters.Read();
      if (kPerThread) thread_counters.Stop(&per_thread);
      stretch.switches += after.switches - before.switches;
      stretch.syscalls += after.syscalls - before.syscalls;
      ++turn;
      if (!client.StopSpeech() || !client.AwaitTurnDone(turn, std::chrono::seconds(10))) {
        state.SkipWithError("the answer did not arrive");
        break;
      }
    }
    const double wall_s = static_cast<double>(NowNs() - wall_start) / 1e9;
    result.cpu_ms_per_s = (CpuSeconds() - cpu_start) * 1000.0 / wall_s;
    host.Collect(false);
    const pid_t delivery = host.delivery_tid();
    const pid_t self = Tid();
    for (const auto& entry : per_thread) {
      std::string label = ThreadName(entry.first);
      if (label.empty()) label = "(gone)";
      if (entry.first == self) label += " [host]";
      if (entry.first == delivery) label += " [callback]";
      result.threads.push_back({label + " " + std::to_string(entry.first), entry.second});
    }
    client.Close();
    complete = turn == kTurns;
  }
  sim.WaitClosed(5000);
  const Json::Value connection = ConnectionOf(sim, path);
  // What the service saw, for a look at the commands and frames.
  if (const char* dir = std::getenv("CONV_SIM_BENCH_RECORDS")) {
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '-');
    std::ofstream(std::string(dir) + "/" + file + ".json") << connection.toStyledString();
  }
  if (!complete) return;
  // Both clients' commands go through the service's mode-3 checker.
  const Json::Value& problems = connection["command_problems"];
  if (problems.size() > 0) {
    std::fprintf(stderr, "%s: the service found %u command problems, first: %s\n", name.c_str(),
                 problems.size(), problems[0].asString().c_str());
  }
  state.counters["cmd_problems"] = static_cast<double>(problems.size());
  size_t matched = 0;
  const std::vector<double> uplink = UplinkUs(connection, host.push_ns(), &matched);
  const std::vector<double> downlink = host.DownlinkUs();
  const std::vector<double> audio =
      host.AudioDownlinkUs(connection["audio_out_ns"], connection["audio_out_sizes"]);
  const double n = static_cast<double>(frames);
  result.ul_p50 = Percentile(uplink, 0.50);
  result.ul_p99 = Percentile(uplink, 0.99);
  result.ul_lost = n - static_cast<double>(matched);
  result.dl_p50 = Percentile(downlink, 0.50);
  result.dl_p99 = Percentile(downlink, 0.99);
  result.dl_audio_p50 = Percentile(audio, 0.50);
  result.cpu_us_per_frame = stretch_cpu_s * 1e6 / n;
  result.cs_per_frame = static_cast<double>(stretch.switches) / n;
  result.sys_per_frame =
      g_counters.perf_syscalls() ? static_cast<double>(stretch.syscalls) / n : -1;
  result.total = stretch;
  state.counters["ul_p50_us"] = result.ul_p50;
  state.counters["ul_p99_us"] = result.ul_p99;
  state.counters["ul_lost"] = result.ul_lost;
  state.counters["dl_p50_us"] = result.dl_p50;
  state.counters["dl_p99_us"] = result.dl_p99;
  state.counters["dl_events"] = static_cast<double>(downlink.size());
  state.counters["dl_audio_p50_us"] = result.dl_audio_p50;
  state.counters["cpu_ms_per_s"] = result.cpu_ms_per_s;
  state.counters["cpu_us_per_frame"] = result.cpu_us_per_frame;
  state.counters["cs_per_frame"] = result.cs_per_frame;
  state.counters["sys_per_frame"] = result.sys_per_frame;
  std::string label;
  if (!g_counters.perf_switches()) label += "switches from getrusage; ";
  if (!g_counters.perf_syscalls()) label += "syscalls unavailable; ";
  if (!label.empty()) state.SetLabel(label);
  Results()[name].push_back(result);
}

void BM_Conversation(benchmark::State& state, bool tls) {
  RunTurns<ConversationClient>(state, std::string("Conversation/") + (tls ? "wss" : "ws"), tls);
}
void BM_Plain(benchmark::State& state, bool tls) {
  RunTurns<PlainClient>(state, std::string("Plain/") + (tls ? "wss" : "ws"), tls);
}
void BM_Floor(benchmark::State& state, bool tls) {
  RunTurns<FloorClient>(state, std::string("Floor/") + (tls ? "wss" : "ws"), tls);
}

// The first connection a service process serves is slower than the later
// ones (the interpreter's first pass over its code): one plain turn on each
// service before anything is measured, so that no client pays for it.
bool WarmUp(bool tls) {
  constexpr int kWarmUpFrames = 50;
  Host host;
  host.Reset(kWarmUpFrames);
  PlainClient client(&host);
  if (!client.Connect(tls, g_services->Of(tls).port(), "/bench/warm-up")) return false;
  std::vector<uint8_t> frame(kFrameBytes, 0x01);
  if (!client.StartSpeech() || !client.AwaitSpeechStarted(1, std::chrono::seconds(5))) return false;
  auto deadline = std::chrono::steady_clock::now();
  for (int i = 0; i < kWarmUpFrames; ++i) {
    client.SleepUntil(deadline);
    client.Push(frame.data(), frame.size());
    deadline += kFramePeriod;
  }
  const bool done = client.StopSpeech() && client.AwaitTurnDone(1, std::chrono::seconds(10));
  client.Close();
  // Its end is taken here, so that each run's own end is the one it waits for.
  return g_services->Of(tls).WaitClosed(5000) && done;
}

double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The rounds' results of one client; a run that did not finish shows as
// not measured.
const std::vector<Result>& ResultsOf(const std::string& client, const char* scheme) {
  static const std::vector<Result> kNone;
  const auto found = Results().find(client + scheme);
  return found != Results().end() ? found->second : kNone;
}

double MedianOf(const std::vector<Result>& rounds, double Result::*field) {
  std::vector<double> values;
  for (const Result& r : rounds) values.push_back(r.*field);
  return Median(values);
}

// The median of each round's own ratio: a round's load falls on both sides.
std::string RoundRatio(const std::vector<Result>& a, const std::vector<Result>& b,
                       double Result::*field) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double x = a[i].*field, y = b[i].*field;
    if (!std::isnan(x) && !std::isnan(y) && y > 0 && x >= 0) ratios.push_back(x / y);
  }
  const double ratio = Median(ratios);
  if (std::isnan(ratio)) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", ratio);
  return text;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void PrintSummary() {
  struct Row {
    const char* name;
    double Result::*field;
  };
  const Row rows[] = {
      {"uplink p50", &Result::ul_p50},
      {"uplink p99", &Result::ul_p99},
      {"downlink p50", &Result::dl_p50},
      {"downlink p99", &Result::dl_p99},
      {"audio downlink p50", &Result::dl_audio_p50},
      {"CPU per second", &Result::cpu_ms_per_s},
      {"CPU per frame", &Result::cpu_us_per_frame},
      {"switches per frame", &Result::cs_per_frame},
      {"syscalls per frame", &Result::sys_per_frame},
  };
  std::printf(
      "\nConversation against Plain and Floor (same run, %d round(s) of %d turns of %d frames; "
      "load average %s)\n",
      kRounds, kTurns, kFrames, LoadAverage().c_str());
  std::printf("%-20s", "");
  for (const char* scheme : {"ws", "wss"}) {
    std::printf(" %10s %10s %10s %7s %7s", (std::string(scheme) + " Conv").c_str(),
                (std::string(scheme) + " Plain").c_str(), (std::string(scheme) + " Floor").c_str(),
                "/Plain", "/Floor");
  }
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("%-20s", row.name);
    for (const char* scheme : {"ws", "wss"}) {
      const std::vector<Result>& conv = ResultsOf("Conversation/", scheme);
      const std::vector<Result>& plain = ResultsOf("Plain/", scheme);
      const std::vector<Result>& floor = ResultsOf("Floor/", scheme);
      std::printf(" %10.2f %10.2f %10.2f %7s %7s", MedianOf(conv, row.field),
                  MedianOf(plain, row.field), MedianOf(floor, row.field),
                  RoundRatio(conv, plain, row.field).c_str(),
                  RoundRatio(conv, floor, row.field).c_str());
    }
    std::printf("\n");
  }
  std::printf(
      "(latencies in us, CPU in ms per s and us per frame; -1: not measurable here; over rounds "
      "each figure is the rounds' median and each ratio the median of the rounds' own ratios)\n");
  if (!kPerThread) return;
  const double n = static_cast<double>(kTurns) * kFrames;
  for (const auto& rounds : Results()) {
    if (rounds.second.empty()) continue;
    // The first round's split: a thread's share changes little between rounds.
    const Result& first = rounds.second.front();
    std::printf(
        "\n%s, streaming stretch per frame: process %.2f switches, %.2f syscalls (threads: "
        "switches, syscalls, us on CPU, page faults)\n",
        rounds.first.c_str(), first.total.switches / n, first.total.syscalls / n);
    Counts sum;
    int idle = 0;
    for (const auto& thread : first.threads) {
      if (thread.second.switches == 0 && thread.second.syscalls == 0) {
        ++idle;
        continue;
      }
      std::printf("  %-40s %8.2f %8.2f %8.1f %8.2f\n", thread.first.c_str(),
                  thread.second.switches / n, thread.second.syscalls / n,
                  thread.second.cpu_ns / n / 1000.0, thread.second.faults / n);
      sum.switches += thread.second.switches;
      sum.syscalls += thread.second.syscalls;
    }
    // Threads made during a stretch, less the counters' own reads.
    std::printf("  %-40s %8.2f %8.2f\n", "rest",
                (static_cast<double>(first.total.switches) - sum.switches) / n,
                (static_cast<double>(first.total.syscalls) - sum.syscalls) / n);
    std::printf("  (%d more threads idle)\n", idle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The services and the certificates first: processes forked after the
  // counters are opened would be counted as the client's.
  g_services = new Services();
  if (!g_services->Start()) {
    std::fprintf(stderr, "conversation_sim_bench: %s\n", g_services->error.c_str());
    return 1;
  }
  // Until the configuration's level is read the library logs at its default.
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  for (bool tls : {false, true}) {
    if (!WarmUp(tls)) {
      std::fprintf(stderr, "conversation_sim_bench: the %s warm-up turn failed\n",
                   tls ? "wss" : "ws");
      return 1;
    }
  }
  g_counters.Open();
  using Client = void (*)(benchmark::State&, bool);
  const std::pair<const char*, Client> clients[] = {
      {"BM_Conversation/", BM_Conversation}, {"BM_Plain/", BM_Plain}, {"BM_Floor/", BM_Floor}};
  for (int round = 0; round < kRounds; ++round) {
    for (bool tls : {false, true}) {
      for (int i = 0; i < 3; ++i) {
        const auto& client = clients[round % 2 == 0 ? i : 2 - i];
        std::string name = std::string(client.first) + (tls ? "wss" : "ws");
        if (kRounds > 1) name += "/round:" + std::to_string(round + 1);
        benchmark::RegisterBenchmark(name.c_str(), client.second, tls)
            ->Iterations(kTurns)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  benchmark::Shutdown();
  delete g_services;
  return 0;
}
