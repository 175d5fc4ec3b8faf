// End-to-end latency of a push-to-talk conversation on loopback, local
// engines off, through the public API: from the host's audio push to the
// service's receipt of that audio, and from the service's event to the
// host's callback. The service is an in-process Boost.Beast WebSocket
// server speaking protocol mode 3, so both ends read the same steady clock.
// The reference is a plain Beast client on the same server: its one-way
// times are what the loopback and the server cost without the library.
// BM_FloorUplink is that client with the threads a frame must cross in the
// library: the host posts the frame (a heap copy) to one message loop
// without waiting, as to the engine; that loop posts it to a second one and
// waits for the answer, as the engine does with the audio loop; the second
// writes it to the socket and posts a sound level to a third, as to the
// callback thread. Conversation/Floor is what the library adds beyond them.
// Counters: p50_us and p99_us; compare each Conversation/Reference pair.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace {

constexpr int kFrameBytes = 640;  // 20 ms at 16 kHz
constexpr int kSamples = 400;     // per benchmark iteration
// CONV_LATENCY_BENCH_GAP_MS=20 paces the messages as a real microphone
// does: threads that sleep longer wake more slowly, a cost of every hop.
const std::chrono::milliseconds kGap([] {
  const char* value = std::getenv("CONV_LATENCY_BENCH_GAP_MS");
  const int ms = value != nullptr ? std::atoi(value) : 0;
  return ms > 0 && ms <= 1000 ? ms : 3;
}());

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Collected one-way times of one direction.
class Samples {
 public:
  void Reset(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.assign(n, 0);
    got_.assign(n, 0);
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
    ++arrived_;
    cv_.notify_all();
  }
  bool WaitAll(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return arrived_ >= got_.size(); });
  }
  // Microseconds, sorted; pairs with both ends only.
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i] != 0 && got_[i] != 0) out.push_back((got_[i] - sent_[i]) / 1000.0);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> sent_;
  std::vector<int64_t> got_;
  size_t arrived_ = 0;
};

Samples g_uplink;
Samples g_downlink;

// Adds the iteration's times to all.
void Collect(Samples& samples, std::vector<double>* all) {
  const std::vector<double> got = samples.Latencies();
  all->insert(all->end(), got.begin(), got.end());
}

void Report(benchmark::State& state, std::vector<double> all) {
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    state.SkipWithError("no samples");
    return;
  }
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(all.size());
}

// The sequence number at the start of an uplink frame.
uint32_t FrameIndex(const uint8_t* data) {
  uint32_t index = 0;
  std::memcpy(&index, data, sizeof(index));
  return index;
}

using redezur::bench::ServiceEvent;

// Protocol mode 3, the service side: Start, SendSpeech, StopSpeech and Stop
// are answered; a StopSpeech (or a text "burst") is answered with kSamples
// RespondingContent events, each carrying its send time and number.
class LoopbackService {
 public:
  int port() const { return server_.port(); }

 private:
  static void Serve(BeastWs& ws) {
    if (!ws.Accept()) return;
    auto send = [&ws](const std::string& text) {
      ws.SetText(true);
      return ws.Write(text.data(), text.size());
    };
    while (true) {
      if (!ws.Read()) return;
      if (!ws.GotText()) {
        const auto* data = reinterpret_cast<const uint8_t*>(ws.data());
        // The client's keep-alive frames are all zero; timed frames are not.
        if (ws.size() > 4 && data[4] != 0) g_uplink.Got(FrameIndex(data), NowNs());
        ws.Consume();
        continue;
      }
      const std::string text(ws.data(), ws.size());
      ws.Consume();
      Json::Value doc;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (!reader->parse(text.data(), text.data() + text.size(), &doc, nullptr)) continue;
      const std::string task = doc["header"]["task_id"].asString();
      const std::string action = doc["header"]["action"].asString();
      const std::string directive = doc["payload"]["input"]["directive"].asString();
      if (action == "run-task") {
        Json::Value listening;
        listening["state"] = "Listening";
        if (!send(ServiceEvent(task, "Started")) ||
            !send(ServiceEvent(task, "DialogStateChanged", listening))) {
          return;
        }
      } else if (action == "finish-task") {
        send(ServiceEvent(task, "Stopped"));
        ws.Close();
        return;
      } else if (directive == "SendSpeech") {
        if (!send(ServiceEvent(task, "SpeechStarted"))) return;
      } else if (directive == "StopSpeech" || doc.isMember("burst")) {
        for (int i = 0; i < kSamples; ++i) {
          Json::Value content;
          content["text"] = std::to_string(i);
          const int64_t now = NowNs();
          g_downlink.Sent(static_cast<size_t>(i), now);
          if (!send(ServiceEvent(task, "RespondingContent", content))) return;
          std::this_thread::sleep_for(kGap);
        }
      }
    }
  }

  redezur::bench::LoopbackServer server_{Serve};
};

LoopbackService& Service() {
  static LoopbackService* service = new LoopbackService();
  return *service;
}

// The number of a RespondingContent event: payload.output.text.
long SampleOf(const char* text) {
  if (text == nullptr) return -1;
  const char* at = std::strstr(text, "\"text\":\"");
  return at != nullptr ? std::strtol(at + 8, nullptr, 10) : -1;
}

struct HostState {
  std::atomic<int> dialog{-1};
  std::atomic<int> sentence_begins{0};
};

void OnEvent(redezur::ConvEvent* event, void* user) {
  HostState* host = static_cast<HostState*>(user);
  const int type = event->GetMsgType();
  if (type == redezur::ConvEvent::kRespondingContent) {
    const int64_t now = NowNs();
    const long sample = SampleOf(event->GetAllResponse());
    if (sample >= 0) g_downlink.Got(static_cast<size_t>(sample), now);
  } else if (type == redezur::ConvEvent::kDialogStateChanged) {
    host->dialog.store(event->GetDialogStateChanged());
  } else if (type == redezur::ConvEvent::kSentenceBegin) {
    ++host->sentence_begins;
  }
}

// One connected push-to-talk conversation for all iterations.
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
  // Starts a turn and waits until the service has opened it.
  bool StartTurn() {
    const int before = host.sentence_begins.load();
    if (conversation->SetAction(redezur::kStartHumanSpeech) != 0) return false;
    for (int i = 0; i < 200 && host.sentence_begins.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return host.sentence_begins.load() != before;
  }
  void Close() {
    if (conversation == nullptr) return;
    conversation->Disconnect();
    conversation->DestroyConversation();
    delete conversation;
    conversation = nullptr;
  }
};

void BM_ConversationUplink(benchmark::State& state) {
  Dialog dialog;
  if (!dialog.Open()) {
    state.SkipWithError("connect failed");
    dialog.Close();
    return;
  }
  std::vector<uint8_t> frame(kFrameBytes, 1);
  std::vector<double> all;
  size_t pushed = 0;
  for (auto _ : state) {
    g_uplink.Reset(kSamples);
    pushed += kSamples;
    if (!dialog.StartTurn()) {
      state.SkipWithError("turn did not start");
      break;
    }
    for (uint32_t i = 0; i < kSamples; ++i) {
      std::memcpy(frame.data(), &i, sizeof(i));
      g_uplink.Sent(i, NowNs());
      dialog.conversation->SendAudioData(frame.data(), frame.size(), redezur::kEncoderTypePcm);
      std::this_thread::sleep_for(kGap);
    }
    g_uplink.WaitAll(std::chrono::seconds(5));
    Collect(g_uplink, &all);
    dialog.conversation->SetAction(redezur::kCancelHumanSpeech);
  }
  // Frames the service never got (or got after the 5 s wait): must be 0.
  state.counters["lost"] = static_cast<double>(pushed - all.size());
  Report(state, all);
  dialog.Close();
}

void BM_ConversationDownlink(benchmark::State& state) {
  Dialog dialog;
  if (!dialog.Open()) {
    state.SkipWithError("connect failed");
    dialog.Close();
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    g_downlink.Reset(kSamples);
    if (!dialog.StartTurn()) {
      state.SkipWithError("turn did not start");
      break;
    }
    // The service answers the end of speech with the timed events.
    dialog.conversation->SetAction(redezur::kStopHumanSpeech);
    if (!g_downlink.WaitAll(std::chrono::seconds(10))) {
      state.SkipWithError("events missing");
      break;
    }
    Collect(g_downlink, &all);
  }
  Report(state, all);
  dialog.Close();
}

// The plain client's connection to the service, without Nagle.
bool ConnectReference(BeastWs* ws) {
  return ws->Connect(Service().port(), "127.0.0.1", "/reference");
}

// The same server and loopback with a plain Beast client, and that client
// behind the library's three hops (see the top).
class FloorHops {
 public:
  explicit FloorHops(BeastWs* ws)
      : engine_(Start("bench_engine")),
        audio_(Start("bench_audio")),
        callback_(Start("bench_callback")),
        engine_handler_(std::make_shared<EngineHandler>(this)),
        audio_handler_(std::make_shared<AudioHandler>(this)),
        level_handler_(std::make_shared<LevelHandler>()),
        ws_(ws) {}
  ~FloorHops() {
    for (auto* thread : {&engine_, &audio_, &callback_}) {
      (*thread)->RequestExit();
      (*thread)->Join();
    }
  }
  // The host's push: copied and posted, no wait.
  void Push(const std::vector<uint8_t>& frame) {
    redezur::EasyMessage message(1);
    message.obj = new std::vector<uint8_t>(frame);
    engine_->GetLooper()->SendMessage(engine_handler_, message);
  }

 private:
  using Frame = std::vector<uint8_t>;
  static std::shared_ptr<redezur::HandlerThread> Start(const char* name) {
    auto thread = std::make_shared<redezur::HandlerThread>(name);
    thread->Start(thread);
    return thread;
  }
  class EngineHandler : public redezur::EasyHandler {
   public:
    explicit EngineHandler(FloorHops* hops) : hops_(hops) {}
    void HandleMessage(redezur::EasyMessage& message) override {
      std::unique_ptr<Frame> frame(static_cast<Frame*>(message.obj));
      message.obj = nullptr;
      // Posted to the audio loop outside the lock its answer takes, so the
      // woken audio thread never waits for it; then the answer is awaited.
      {
        std::lock_guard<std::mutex> lock(hops_->mutex_);
        hops_->answered_ = false;
      }
      redezur::EasyMessage send(1);
      send.obj = frame.get();
      hops_->audio_->GetLooper()->SendMessage(hops_->audio_handler_, send);
      std::unique_lock<std::mutex> lock(hops_->mutex_);
      hops_->answer_.wait(lock, [this] { return hops_->answered_; });
    }
    void DropMessage(redezur::EasyMessage& message) override {
      delete static_cast<Frame*>(message.obj);
      message.obj = nullptr;
    }

   private:
    FloorHops* hops_;
  };
  class AudioHandler : public redezur::EasyHandler {
   public:
    explicit AudioHandler(FloorHops* hops) : hops_(hops) {}
    void HandleMessage(redezur::EasyMessage& message) override {
      const Frame* frame = static_cast<const Frame*>(message.obj);
      hops_->ws_->Write(frame->data(), frame->size());
      {
        std::lock_guard<std::mutex> lock(hops_->mutex_);
        hops_->answered_ = true;
      }
      hops_->answer_.notify_one();
      redezur::EasyMessage level(2);
      level.param1 = static_cast<int>(frame->size());
      hops_->callback_->GetLooper()->SendMessage(hops_->level_handler_, level);
    }

   private:
    FloorHops* hops_;
  };
  // The host's callback for the frame's sound level does nothing.
  class LevelHandler : public redezur::EasyHandler {
   public:
    void HandleMessage(redezur::EasyMessage& message) override { levels_ += message.param1; }

   private:
    int64_t levels_ = 0;
  };

  std::shared_ptr<redezur::HandlerThread> engine_;
  std::shared_ptr<redezur::HandlerThread> audio_;
  std::shared_ptr<redezur::HandlerThread> callback_;
  std::shared_ptr<EngineHandler> engine_handler_;
  std::shared_ptr<AudioHandler> audio_handler_;
  std::shared_ptr<LevelHandler> level_handler_;
  BeastWs* ws_;
  std::mutex mutex_;
  std::condition_variable answer_;
  bool answered_ = false;
};

// The plain client's frames, written on the host's thread or, with
// hops, behind the library's three (see the top).
void RunPlainUplink(benchmark::State& state, bool hops) {
  BeastWs ws;
  if (!ConnectReference(&ws)) {
    state.SkipWithError("connect failed");
    return;
  }
  ws.SetText(false);
  std::vector<uint8_t> frame(kFrameBytes, 1);
  std::vector<double> all;
  {
    std::unique_ptr<FloorHops> floor = hops ? std::make_unique<FloorHops>(&ws) : nullptr;
    for (auto _ : state) {
      g_uplink.Reset(kSamples);
      for (uint32_t i = 0; i < kSamples; ++i) {
        std::memcpy(frame.data(), &i, sizeof(i));
        g_uplink.Sent(i, NowNs());
        if (floor != nullptr) {
          floor->Push(frame);
        } else {
          ws.Write(frame.data(), frame.size());
        }
        std::this_thread::sleep_for(kGap);
      }
      g_uplink.WaitAll(std::chrono::seconds(5));
      Collect(g_uplink, &all);
    }
  }
  Report(state, all);
  ws.Close();
}

void BM_ReferenceUplink(benchmark::State& state) { RunPlainUplink(state, false); }
void BM_FloorUplink(benchmark::State& state) { RunPlainUplink(state, true); }

void BM_ReferenceDownlink(benchmark::State& state) {
  BeastWs ws;
  if (!ConnectReference(&ws)) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> all;
  for (auto _ : state) {
    g_downlink.Reset(kSamples);
    ws.SetText(true);
    const std::string burst = R"({"burst":true})";
    bool ok = ws.Write(burst.data(), burst.size());
    for (int i = 0; i < kSamples && ok; ++i) {
      ok = ws.Read();
      const int64_t now = NowNs();
      const std::string text(ws.data(), ws.size());
      ws.Consume();
      const long sample = SampleOf(text.c_str());
      if (sample >= 0) g_downlink.Got(static_cast<size_t>(sample), now);
    }
    Collect(g_downlink, &all);
  }
  Report(state, all);
  ws.Close();
}

// Each iteration is kSamples timed messages, kGap apart (3 ms by default).
BENCHMARK(BM_ConversationUplink)
    ->Iterations(bench_smoke::SmokeIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferenceUplink)
    ->Iterations(bench_smoke::SmokeIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FloorUplink)
    ->Iterations(bench_smoke::SmokeIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConversationDownlink)
    ->Iterations(bench_smoke::SmokeIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferenceDownlink)
    ->Iterations(bench_smoke::SmokeIterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
