// What a long-running host's memory does: resident memory (RSS) and the
// memory malloc holds in use, while conversations are held open against the
// simulated dialog service (tools/dialog-sim, protocol mode 3, ws://) and
// one more conversation is created, connected, given one push-to-talk turn,
// disconnected and destroyed per period. A host that keeps reconnecting
// must not grow: RSS should settle, not climb with the cycles.
//
// Prints one conversation's own cost first (RSS before, connected, after),
// then a line per report interval: seconds, cycles, RSS MB, in-use MB.
//   MEMORY_CHURN_HOLD=24         conversations held open meanwhile (0: none)
//   MEMORY_CHURN_SECONDS=600     how long the cycles run
//   MEMORY_CHURN_PERIOD_MS=1000  one cycle per period
//   MEMORY_CHURN_REPORT_S=30     seconds between report lines
//   MEMORY_CHURN_RATE=16000      the microphone's rate (PCM uplink)
//   MEMORY_CHURN_TURN_FRAMES=250 20 ms frames of the one conversation's turn
//                                (the cycles' turns have 10)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "testing/dialog/dialog_sim_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr && *text != '\0' ? std::atoi(text) : -1;
  return value >= 0 ? value : fallback;
}

double RssMb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double InUseMb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Counts the events a conversation received; waits for one type.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> types;
  static void OnEvent(redezur::ConvEvent* event, void* user) {
    Host* self = static_cast<Host*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->types.push_back(event->GetMsgType());
    self->cv.notify_all();
  }
  bool WaitFor(int type, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      for (int t : types) {
        if (t == type) return true;
      }
      return false;
    });
  }
};

const char kKey[] = "sk-MemoryChurn-kestrum-0123456789abcdef";

std::string Script() {
  return std::string(R"({"mode":3,"expect_token":")") + kKey +
         R"(","replies":{"Start":[{"event":"Started"},)"
         R"({"event":"DialogStateChanged","state":"Listening"}],)"
         R"("SendSpeech":[{"event":"SpeechStarted"}],"StopSpeech":[{"event":"SpeechEnded"}]}})";
}

std::string Config(const redezur::testing::DialogSimPeer& sim, int rate) {
  const std::string r = std::to_string(rate);
  return std::string(R"({"url":")") + sim.Url("/ws/v1/dialog") + R"(","ws_version":3,"apikey":")" +
         kKey + R"(","app_id":"app-1","workspace_id":"ws-1","mode":"push_to_talk",)" +
         R"("sample_rate":)" + r + R"(,"upstream":{"audio_format":"pcm","sample_rate":)" + r +
         R"(},"downstream":{"audio_format":"pcm","sample_rate":16000},)"
         R"("enable_vad_module":false,"enable_aec_module":false,"enable_kws_module":false,)"
         R"("log_level":"error"})";
}

struct Held {
  Host host;
  redezur::Conversation* conversation = nullptr;
};

// Create and connect; null when it did not connect.
redezur::Conversation* Open(Host* host, const std::string& config) {
  redezur::Conversation* c =
      redezur::Conversation::CreateConversation(&Host::OnEvent, nullptr, host);
  if (c == nullptr) return nullptr;
  if (c->Connect(config.c_str()) != 0) {
    c->DestroyConversation();
    delete c;
    return nullptr;
  }
  return c;
}

void Close(redezur::Conversation* c) {
  c->Disconnect();
  c->DestroyConversation();
  delete c;
}

// One push-to-talk turn, of 10 frames (200 ms) unless told; the frames go
// unpaced, so more than the host queue holds (512 KB at 16 kHz) fail.
bool Turn(redezur::Conversation* c, Host* host, int rate, int frames = 10) {
  if (c->SetAction(redezur::kStartHumanSpeech) != 0) return false;
  host->WaitFor(redezur::ConvEvent::kSentenceBegin, std::chrono::seconds(5));
  const std::vector<unsigned char> frame(static_cast<size_t>(rate / 50) * 2, 7);
  for (int i = 0; i < frames; ++i) {
    if (c->SendAudioData(frame.data(), frame.size(), redezur::kEncoderTypePcm) != 0) return false;
  }
  return c->SetAction(redezur::kStopHumanSpeech) == 0;
}

}  // namespace

int main() {
  const int hold = EnvInt("MEMORY_CHURN_HOLD", 24);
  const int seconds = EnvInt("MEMORY_CHURN_SECONDS", 600);
  const int period_ms = std::max(1, EnvInt("MEMORY_CHURN_PERIOD_MS", 1000));
  const int report_s = std::max(1, EnvInt("MEMORY_CHURN_REPORT_S", 30));
  const int rate = EnvInt("MEMORY_CHURN_RATE", 16000);
  const int turn_frames = EnvInt("MEMORY_CHURN_TURN_FRAMES", 250);
  redezur::testing::DialogSimPeer sim;
  if (!sim.Start(Script())) {
    std::fprintf(stderr, "memory_churn: dialog-sim did not start: %s\n", sim.error().c_str());
    return 1;
  }
  const std::string config = Config(sim, rate);

  // One conversation alone, after a first one has warmed the process up.
  {
    Host warm;
    redezur::Conversation* c = Open(&warm, config);
    if (c == nullptr) {
      std::fprintf(stderr, "memory_churn: Connect failed\n");
      return 1;
    }
    Close(c);
  }
  const double before = RssMb();
  {
    Host one;
    redezur::Conversation* c = Open(&one, config);
    const double connected = RssMb();
    double turned = -1;  // no turn
    if (c != nullptr) {
      // The service's SpeechEnded empties the uplink rings.
      if (Turn(c, &one, rate, turn_frames) &&
          one.WaitFor(redezur::ConvEvent::kSentenceEnd, std::chrono::seconds(5))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        turned = RssMb();
      }
      Close(c);
    }
    std::printf(
        "one conversation at %d Hz: RSS %.1f MB before, %.1f MB connected (+%.1f), "
        "%.2f MB after a turn of %d frames (+%.2f; -1: the turn failed), %.1f MB after\n",
        rate, before, connected, connected - before, turned, turn_frames,
        turned < 0 ? -1.0 : turned - connected, RssMb());
  }

  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < hold; ++i) {
    auto h = std::make_unique<Held>();
    h->conversation = Open(&h->host, config);
    if (h->conversation == nullptr) {
      std::fprintf(stderr, "memory_churn: held conversation %d did not connect\n", i);
      return 1;
    }
    held.push_back(std::move(h));
  }
  std::printf("%d conversations held: RSS %.1f MB, in use %.1f MB\n", hold, RssMb(), InUseMb());
  std::printf("%8s %8s %9s %9s\n", "seconds", "cycles", "rss_mb", "inuse_mb");
  const auto begin = Clock::now();
  auto next_report = begin;
  int cycles = 0, failed = 0;
  for (auto next = begin; Clock::now() - begin < std::chrono::seconds(seconds);
       next += std::chrono::milliseconds(period_ms)) {
    if (Clock::now() >= next_report) {
      std::printf("%8.0f %8d %9.1f %9.1f\n",
                  std::chrono::duration<double>(Clock::now() - begin).count(), cycles, RssMb(),
                  InUseMb());
      std::fflush(stdout);
      next_report += std::chrono::seconds(report_s);
    }
    Host host;
    redezur::Conversation* c = Open(&host, config);
    if (c == nullptr || !Turn(c, &host, rate)) ++failed;
    if (c != nullptr) Close(c);
    ++cycles;
    std::this_thread::sleep_until(next);
  }
  std::printf("%8.0f %8d %9.1f %9.1f\n",
              std::chrono::duration<double>(Clock::now() - begin).count(), cycles, RssMb(),
              InUseMb());
  for (auto& h : held) Close(h->conversation);
  std::printf("all closed: RSS %.1f MB, in use %.1f MB; %d of %d cycles failed\n", RssMb(),
              InUseMb(), failed, cycles);
  return failed == 0 ? 0 : 1;
}
