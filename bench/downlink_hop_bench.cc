// What a service event costs between the socket and the host's function,
// against what any client pays, on an in-process Beast WebSocket server
// (protocol mode 3, loopback, both ends on one steady clock).
//
// One-way times, service send -> host function, of RespondingContent
// events 3 ms apart (p50_us, p99_us):
//   BM_Plain          a plain Beast client: read, one jsoncpp read, the
//                     host function on the reading thread (the reference);
//   BM_PlainLooperHop the same client handing each text, moved, to a
//                     message loop ("abs_callback_thread" is one) whose
//                     thread calls the host function: the least a client
//                     pays that delivers on a thread of its own;
//   BM_PlainQueueHop  the same hop through a mutex and condition variable
//                     queue, the cost of the hop without the loop;
//   BM_Conversation   the library through its public API (push-to-talk).
// Conversation/Plain above PlainLooperHop/Plain is what the library adds
// beyond the hop it must make. BM_PairedRounds runs Plain, PlainLooperHop
// and Conversation in turns within one benchmark (conv_vs_hop and
// conv_vs_plain under the same load); the p50 ratios of the separate runs
// are printed at the end.
//
// BM_ConversationCopies and BM_PlainCopies count, per service message of an
// answer (SpeechEnded, SpeechContent, three DialogStateChanged,
// RespondingStarted, RespondingContent, RespondingEnded, and two audio
// frames), what happens to it on the receiving thread ("webSocketAgent",
// or the plain client's) and the thread that calls the host function:
// readings (a JSON parse, or a copy of a parsed document: a string member
// of kMarkerBytes is allocated for each) and copies of the whole text or of
// the audio bytes (allocations at least that large). The counts come from
// malloc itself, so they need no hook in the library. Push-to-talk keeps a
// copy of the service's Listening for the next turn (copies_per_text has
// that 1/8 in it).
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.h"
#include "common/loopback_server.h"
#include "common/service_event.h"
#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "redezur/log.h"
#include "runtime/looper/easy_handler.h"
#include "runtime/looper/easy_looper.h"
#include "runtime/looper/handler_thread.h"

using redezur::bench::BeastWs;

// ---------------------------------------------------------------------------
// Allocation counts by size, on every thread but the service's.

extern "C" void* __libc_malloc(size_t size);

namespace {

// Each counted text has one string member of kMarkerBytes (an odd size no
// other allocation on the path has) and kFillers short strings that make
// it long: only a copy of the whole text allocates that much.
constexpr size_t kMarkerBytes = 211;
constexpr int kFillers = 120;
constexpr size_t kAudioBytes = 8000;  // one audio frame of the counted answer
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_readings{0};
std::atomic<int64_t> g_text_copies{0};
std::atomic<int64_t> g_audio_copies{0};
std::atomic<size_t> g_text_floor{SIZE_MAX};  // the shortest counted text
std::atomic<int> g_epoch{1};
// The plain client's thread and the host function's, marked anew in each
// counting window.
__thread int t_counted_epoch = 0;
__thread int t_name_epoch = 0;
__thread bool t_agent_thread = false;

// The library's receive thread, by its name (looked up once per counting
// window: a thread is named after it starts).
bool AgentThread() {
  const int epoch = g_epoch.load(std::memory_order_relaxed);
  if (t_name_epoch != epoch) {
    t_name_epoch = epoch;
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    t_agent_thread = std::strcmp(name, "webSocketAgent") == 0;
  }
  return t_agent_thread;
}

void CountAllocation(size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  if (t_counted_epoch != g_epoch.load(std::memory_order_relaxed) && !AgentThread()) return;
  // jsoncpp keeps a string value with a 4-byte length prefix and a NUL.
  if (size == kMarkerBytes + 5) g_readings.fetch_add(1, std::memory_order_relaxed);
  if (size >= kAudioBytes) {
    g_audio_copies.fetch_add(1, std::memory_order_relaxed);
  } else if (size >= g_text_floor.load(std::memory_order_relaxed)) {
    g_text_copies.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" void* malloc(size_t size) {
  CountAllocation(size);
  return __libc_malloc(size);
}

namespace {

constexpr int kSamples = 300;  // timed events per iteration
constexpr auto kGap = std::chrono::milliseconds(3);
constexpr int kAnswers = 20;  // counted answers per iteration

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// One-way times of the timed events.

class Samples {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.assign(kSamples, 0);
    got_.assign(kSamples, 0);
    arrived_ = 0;
  }
  void Sent(size_t i, int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < sent_.size()) sent_[i] = ns;
  }
  void Got(size_t i, int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= got_.size() || got_[i] != 0) return;
    got_[i] = ns;
    // Only the last arrival wakes the waiter. The Conversation's host thread
    // waits all through the answer while the plain clients' thread reads, so
    // a wake-up per event would give the Conversation alone one more thread
    // to wake per event (and move where the scheduler puts its callback
    // thread).
    if (++arrived_ == got_.size()) cv_.notify_all();
  }
  bool WaitAll(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return arrived_ >= got_.size(); });
  }
  void AddTo(std::vector<double>* all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i] != 0 && got_[i] != 0) all->push_back((got_[i] - sent_[i]) / 1000.0);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> sent_;
  std::vector<int64_t> got_;
  size_t arrived_ = 0;
};

Samples g_samples;

// p50 of each timed client, for the ratios printed at the end.
std::map<std::string, double>& P50s() {
  static auto* p50s = new std::map<std::string, double>();
  return *p50s;
}

void Report(benchmark::State& state, const std::string& name, std::vector<double> all) {
  if (all.empty()) {
    state.SkipWithError("no samples");
    return;
  }
  std::sort(all.begin(), all.end());
  P50s()[name] = all[all.size() / 2];
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(all.size());
}

// The number of a timed event ("text":"<n>"), or -1.
long SampleOf(const char* text) {
  const char* at = text != nullptr ? std::strstr(text, "\"text\":\"") : nullptr;
  return at != nullptr ? std::strtol(at + 8, nullptr, 10) : -1;
}

// What every client calls for each text, on its delivering thread.
std::atomic<int> g_counted_texts{0};
std::atomic<int> g_counted_audio{0};
void HostText(const char* text, int64_t now) {
  t_counted_epoch = g_epoch.load(std::memory_order_relaxed);
  if (std::strstr(text, "\"marker\"") != nullptr) {
    // Not the Listening push-to-talk hands over again at the next turn (the
    // first time it reaches the host as Idle), nor the plain client's.
    if (std::strstr(text, "\"Listening\"") == nullptr) {
      g_counted_texts.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const long sample = SampleOf(text);
  if (sample >= 0) g_samples.Got(static_cast<size_t>(sample), now);
}

// ---------------------------------------------------------------------------
// The service.

enum class Answer { kTimed, kCounted };
std::atomic<Answer> g_answer{Answer::kTimed};

using redezur::bench::ServiceEvent;

class LoopbackService {
 public:
  int port() const { return server_.port(); }

 private:
  // An answer like the simulated service's, each text with the marker.
  static bool SendCounted(BeastWs& ws, const std::string& task) {
    struct Step {
      const char* event;
      const char* state;
    };
    const Step steps[] = {{"SpeechEnded", nullptr},
                          {"SpeechContent", nullptr},
                          {"DialogStateChanged", "Thinking"},
                          {"DialogStateChanged", "Responding"},
                          {"RespondingStarted", nullptr},
                          {"RespondingContent", nullptr},
                          {nullptr, nullptr},  // the audio
                          {"RespondingEnded", nullptr},
                          {"DialogStateChanged", "Listening"}};
    bool ok = true;
    for (const Step& step : steps) {
      if (step.event == nullptr) {
        std::vector<uint8_t> audio(kAudioBytes, 0x11);
        ws.SetText(false);
        for (int i = 0; i < 2 && ok; ++i) ok = ws.Write(audio.data(), audio.size());
        continue;
      }
      Json::Value extra;
      extra["marker"] = std::string(kMarkerBytes, 'm');
      Json::Value& fillers = extra["fillers"];
      for (int i = 0; i < kFillers; ++i) fillers.append("filler" + std::to_string(1000 + i));
      if (step.state != nullptr) extra["state"] = step.state;
      if (std::strcmp(step.event, "SpeechContent") == 0) {
        extra["text"] = "hello service";
        extra["finished"] = true;
      }
      if (std::strcmp(step.event, "RespondingContent") == 0) extra["text"] = "hello user";
      const std::string text = ServiceEvent(task, step.event, extra);
      size_t floor = g_text_floor.load();
      while (text.size() < floor && !g_text_floor.compare_exchange_weak(floor, text.size())) {
      }
      ws.SetText(true);
      if (!ws.Write(text.data(), text.size())) return false;
    }
    return ok;
  }

  static bool SendTimed(BeastWs& ws, const std::string& task) {
    bool ok = true;
    for (int i = 0; i < kSamples && ok; ++i) {
      Json::Value content;
      content["text"] = std::to_string(i);
      const std::string text = ServiceEvent(task, "RespondingContent", content);
      g_samples.Sent(static_cast<size_t>(i), NowNs());
      ws.SetText(true);
      ok = ws.Write(text.data(), text.size());
      std::this_thread::sleep_for(kGap);
    }
    return ok;
  }

  static void Serve(BeastWs& ws) {
    if (!ws.Accept()) return;
    auto send = [&ws](const std::string& text) {
      ws.SetText(true);
      return ws.Write(text.data(), text.size());
    };
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (true) {
      if (!ws.Read()) return;
      if (!ws.GotText()) {
        ws.Consume();
        continue;
      }
      const std::string text(ws.data(), ws.size());
      ws.Consume();
      Json::Value doc;
      if (!reader->parse(text.data(), text.data() + text.size(), &doc, nullptr)) continue;
      const std::string task = doc["header"]["task_id"].asString();
      const std::string action = doc["header"]["action"].asString();
      const std::string directive = doc["payload"]["input"]["directive"].asString();
      bool ok = true;
      if (action == "run-task") {
        Json::Value listening;
        listening["state"] = "Listening";
        ok = send(ServiceEvent(task, "Started")) &&
             send(ServiceEvent(task, "DialogStateChanged", listening));
      } else if (action == "finish-task") {
        send(ServiceEvent(task, "Stopped"));
        ws.Close();
        return;
      } else if (directive == "SendSpeech") {
        ok = send(ServiceEvent(task, "SpeechStarted"));
      } else if (directive == "StopSpeech" || doc.isMember("burst")) {
        ok = g_answer.load() == Answer::kCounted ? SendCounted(ws, task) : SendTimed(ws, task);
      }
      if (!ok) return;
    }
  }

  redezur::bench::LoopbackServer server_{Serve};
};

LoopbackService& Service() {
  static LoopbackService* service = new LoopbackService();
  return *service;
}

// ---------------------------------------------------------------------------
// Plain clients: one thread reads; each text is read once with jsoncpp, as
// any client must, and handed to the host function directly or over a hop.

// The hop threads call the host function with the moved text.
class LooperHop {
 public:
  LooperHop() {
    thread_ = std::make_shared<redezur::HandlerThread>("bench_callback");
    thread_->Start(thread_);
    looper_ = thread_->GetLooper();
    handler_ = std::make_shared<Handler>();
  }
  ~LooperHop() {
    thread_->RequestExit();
    thread_->Join();
  }
  void Post(std::string* text) {
    redezur::EasyMessage message(1);
    message.obj = text;
    looper_->SendMessage(handler_, message);
  }

 private:
  class Handler : public redezur::EasyHandler {
   public:
    void HandleMessage(redezur::EasyMessage& message) override {
      const int64_t now = NowNs();
      std::unique_ptr<std::string> text(static_cast<std::string*>(message.obj));
      message.obj = nullptr;
      HostText(text->c_str(), now);
    }
    void DropMessage(redezur::EasyMessage& message) override {
      delete static_cast<std::string*>(message.obj);
      message.obj = nullptr;
    }
  };
  std::shared_ptr<redezur::HandlerThread> thread_;
  std::shared_ptr<redezur::EasyLooper> looper_;
  std::shared_ptr<Handler> handler_;
};

class QueueHop {
 public:
  QueueHop() : thread_([this] { Run(); }) {}
  ~QueueHop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::string* text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(text);
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<std::string> text = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      HostText(text->c_str(), NowNs());
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<std::string>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

enum class Hop { kNone, kLooper, kQueue };
const char* const kHopNames[] = {"BM_Plain", "BM_PlainLooperHop", "BM_PlainQueueHop"};

class PlainClient {
 public:
  explicit PlainClient(Hop hop) {
    if (hop == Hop::kLooper) looper_ = std::make_unique<LooperHop>();
    if (hop == Hop::kQueue) queue_ = std::make_unique<QueueHop>();
    Json::CharReaderBuilder builder;
    reader_.reset(builder.newCharReader());
  }
  bool Connect() { return ws_.Connect(Service().port(), "127.0.0.1", "/plain"); }
  // Asks for an answer and handles `messages` messages of it.
  bool Burst(int messages) {
    t_counted_epoch = g_epoch.load(std::memory_order_relaxed);
    ws_.SetText(true);
    const std::string burst = R"({"burst":true})";
    bool ok = ws_.Write(burst.data(), burst.size());
    for (int i = 0; i < messages && ok; ++i) {
      ok = ws_.Read();
      if (!ok) break;
      const int64_t now = NowNs();
      if (!ws_.GotText()) {
        g_counted_audio.fetch_add(1, std::memory_order_relaxed);
      } else {
        Deliver(now);
      }
      ws_.Consume();
    }
    return ok;
  }
  ~PlainClient() { ws_.Close(); }

 private:
  void Deliver(int64_t now) {
    auto text = std::make_unique<std::string>(ws_.data(), ws_.size());
    Json::Value doc;
    if (!reader_->parse(text->data(), text->data() + text->size(), &doc, nullptr)) return;
    if (!doc["payload"]["output"]["event"].isString()) return;
    if (looper_ != nullptr) {
      looper_->Post(text.release());
    } else if (queue_ != nullptr) {
      queue_->Post(text.release());
    } else {
      HostText(text->c_str(), now);
    }
  }

  BeastWs ws_;
  std::unique_ptr<Json::CharReader> reader_;
  std::unique_ptr<LooperHop> looper_;
  std::unique_ptr<QueueHop> queue_;
};

void RunPlain(benchmark::State& state, Hop hop) {
  g_answer = Answer::kTimed;
  PlainClient client(hop);
  if (!client.Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    g_samples.Reset();
    if (!client.Burst(kSamples) || !g_samples.WaitAll(std::chrono::seconds(10))) {
      state.SkipWithError("events missing");
      break;
    }
    g_samples.AddTo(&all);
  }
  Report(state, kHopNames[static_cast<int>(hop)], all);
}

void BM_Plain(benchmark::State& state) { RunPlain(state, Hop::kNone); }
void BM_PlainLooperHop(benchmark::State& state) { RunPlain(state, Hop::kLooper); }
void BM_PlainQueueHop(benchmark::State& state) { RunPlain(state, Hop::kQueue); }

// ---------------------------------------------------------------------------
// The library.

struct HostState {
  std::atomic<int> dialog{-1};
  std::atomic<int> sentence_begins{0};
};

void OnEvent(redezur::ConvEvent* event, void* user) {
  const int64_t now = NowNs();
  t_counted_epoch = g_epoch.load(std::memory_order_relaxed);
  HostState* host = static_cast<HostState*>(user);
  const int type = event->GetMsgType();
  if (type == redezur::ConvEvent::kBinary) {
    if (event->GetBinaryDataSize() == static_cast<int>(kAudioBytes)) {
      g_counted_audio.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (type == redezur::ConvEvent::kDialogStateChanged) {
    host->dialog.store(event->GetDialogStateChanged());
  } else if (type == redezur::ConvEvent::kSentenceBegin) {
    ++host->sentence_begins;
  }
  HostText(event->GetAllResponse(), now);
}

struct Dialog {
  redezur::Conversation* conversation = nullptr;
  HostState host;

  bool Open() {
    conversation = redezur::Conversation::CreateConversation(&OnEvent, nullptr, &host);
    const std::string config =
        R"({"url":"ws://127.0.0.1:)" + std::to_string(Service().port()) +
        R"(/bench","ws_version":3,"mode":"push_to_talk","apikey":"bench-key",)"
        R"("app_id":"bench","workspace_id":"bench","sample_rate":16000,)"
        R"("upstream":{"audio_format":"pcm","sample_rate":16000},)"
        R"("downstream":{"audio_format":"pcm","sample_rate":16000},)"
        R"("enable_aec_module":false,"enable_vad_module":false,"enable_kws_module":false,)"
        R"("log_level":"error"})";
    if (conversation->Connect(config.c_str()) != 0) return false;
    for (int i = 0; i < 200 && host.dialog.load() != redezur::kDialogIdle; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return host.dialog.load() == redezur::kDialogIdle;
  }
  // A turn: StartHumanSpeech, the service's SpeechStarted, StopHumanSpeech
  // (which the service answers).
  bool Turn() {
    const int before = host.sentence_begins.load();
    if (conversation->SetAction(redezur::kStartHumanSpeech) != 0) return false;
    for (int i = 0; i < 400 && host.sentence_begins.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (host.sentence_begins.load() == before) return false;
    return conversation->SetAction(redezur::kStopHumanSpeech) == 0;
  }
  ~Dialog() {
    if (conversation == nullptr) return;
    conversation->Disconnect();
    conversation->DestroyConversation();
    delete conversation;
  }
};

void BM_Conversation(benchmark::State& state) {
  g_answer = Answer::kTimed;
  Dialog dialog;
  if (!dialog.Open()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    g_samples.Reset();
    if (!dialog.Turn() || !g_samples.WaitAll(std::chrono::seconds(10))) {
      state.SkipWithError("events missing");
      break;
    }
    g_samples.AddTo(&all);
  }
  Report(state, "BM_Conversation", all);
}

// The three in turns within one benchmark, so that every ratio compares
// figures taken under the same load of a shared machine: each round hands
// one answer of kSamples events to each client, the order rotating; the
// ratios are those of the pooled p50s, and the median of the rounds' own.
void BM_PairedRounds(benchmark::State& state) {
  g_answer = Answer::kTimed;
  PlainClient plain(Hop::kNone);
  PlainClient hop(Hop::kLooper);
  Dialog dialog;
  if (!plain.Connect() || !hop.Connect() || !dialog.Open()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::function<bool()> runs[] = {[&plain] { return plain.Burst(kSamples); },
                                        [&hop] { return hop.Burst(kSamples); },
                                        [&dialog] { return dialog.Turn(); }};
  std::vector<double> all[3];
  std::vector<double> conv_vs_hop;
  std::vector<double> conv_vs_plain;
  int round = 0;
  for (auto _ : state) {
    double p50[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int client = (round + k) % 3;
      g_samples.Reset();
      if (!runs[client]() || !g_samples.WaitAll(std::chrono::seconds(10))) {
        state.SkipWithError("events missing");
        return;
      }
      std::vector<double> got;
      g_samples.AddTo(&got);
      std::sort(got.begin(), got.end());
      if (got.empty()) {
        state.SkipWithError("no samples");
        return;
      }
      p50[client] = got[got.size() / 2];
      all[client].insert(all[client].end(), got.begin(), got.end());
    }
    conv_vs_hop.push_back(p50[2] / p50[1]);
    conv_vs_plain.push_back(p50[2] / p50[0]);
    ++round;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const char* const names[] = {"plain", "hop", "conv"};
  for (int i = 0; i < 3; ++i) state.counters[std::string(names[i]) + "_p50_us"] = median(all[i]);
  state.counters["conv_vs_hop"] = median(all[2]) / median(all[1]);
  state.counters["conv_vs_plain"] = median(all[2]) / median(all[0]);
  state.counters["rounds_conv_vs_hop"] = median(conv_vs_hop);
  state.counters["rounds_conv_vs_plain"] = median(conv_vs_plain);
}

// ---------------------------------------------------------------------------
// Counting.

constexpr int kCountedTexts = 8;  // per answer
constexpr int kCountedAudio = 2;

// Waits until the host has `texts` texts and `audio` frames of counted
// answers, bounded. The Conversation's host has all eight texts of an
// answer (the Listening as Idle), the plain client's host seven of them.
bool WaitCounted(int texts, int audio) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_counted_texts.load() < texts || g_counted_audio.load() < audio) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void ReportCounts(benchmark::State& state, int answers) {
  const double texts = static_cast<double>(answers) * kCountedTexts;
  const double audio = static_cast<double>(answers) * kCountedAudio;
  state.counters["readings_per_text"] = static_cast<double>(g_readings.load()) / texts;
  state.counters["copies_per_text"] = static_cast<double>(g_text_copies.load()) / texts;
  state.counters["copies_per_audio"] = static_cast<double>(g_audio_copies.load()) / audio;
}

void ResetCounts() {
  g_epoch.fetch_add(1);
  g_readings = 0;
  g_text_copies = 0;
  g_audio_copies = 0;
  g_counted_texts = 0;
  g_counted_audio = 0;
}

// `answer` asks for one counted answer; the first one warms the buffers up.
template <class AskAnswer>
void RunCounted(benchmark::State& state, int texts_seen, AskAnswer answer) {
  int answers = 0;
  for (auto _ : state) {
    ResetCounts();
    if (!answer() || !WaitCounted(texts_seen, kCountedAudio)) {
      state.SkipWithError("warm-up answer missing");
      return;
    }
    ResetCounts();
    g_counting = true;
    for (answers = 0; answers < kAnswers; ++answers) {
      if (!answer() || !WaitCounted((answers + 1) * texts_seen, (answers + 1) * kCountedAudio)) {
        g_counting = false;
        state.SkipWithError("answer missing");
        return;
      }
    }
    g_counting = false;
  }
  ReportCounts(state, answers);
}

void BM_ConversationCopies(benchmark::State& state) {
  g_answer = Answer::kCounted;
  Dialog dialog;
  if (!dialog.Open()) {
    state.SkipWithError("connect failed");
    return;
  }
  RunCounted(state, kCountedTexts, [&dialog] { return dialog.Turn(); });
}

void BM_PlainCopies(benchmark::State& state) {
  g_answer = Answer::kCounted;
  PlainClient client(Hop::kNone);
  if (!client.Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  RunCounted(state, kCountedTexts - 1,
             [&client] { return client.Burst(kCountedTexts + kCountedAudio); });
}

// Alternating, so that a change of load touches both alike.
BENCHMARK(BM_Plain)
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainLooperHop)
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainQueueHop)
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Conversation)
    ->Iterations(bench_smoke::SmokeIterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// DOWNLINK_HOP_BENCH_ROUNDS=N for more rounds than the default 12.
int PairedRounds() {
  const char* value = std::getenv("DOWNLINK_HOP_BENCH_ROUNDS");
  const int rounds = value != nullptr ? std::atoi(value) : 0;
  return rounds > 0 ? rounds : 12;
}

BENCHMARK(BM_PairedRounds)
    ->Iterations(bench_smoke::SmokeIterations(PairedRounds()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainCopies)
    ->Iterations(bench_smoke::SmokeIterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConversationCopies)
    ->Iterations(bench_smoke::SmokeIterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::map<std::string, double>& p50 = P50s();
  const auto ratio = [&p50](const char* a, const char* b) {
    const auto x = p50.find(a);
    const auto y = p50.find(b);
    return x != p50.end() && y != p50.end() && y->second > 0 ? x->second / y->second : -1.0;
  };
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf(
      "\np50 ratios (load average %.2f %.2f %.2f): Conversation/PlainLooperHop %.2f, "
      "Conversation/Plain %.2f, PlainLooperHop/Plain %.2f\n",
      load[0], load[1], load[2], ratio("BM_Conversation", "BM_PlainLooperHop"),
      ratio("BM_Conversation", "BM_Plain"), ratio("BM_PlainLooperHop", "BM_Plain"));
  benchmark::Shutdown();
  return 0;
}
