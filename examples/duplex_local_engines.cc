// A duplex conversation through the library's own echo canceller and voice
// detector: no button, the detector hears the user start to speak.
//
//   duplex_local_engines URL WORKSPACE SPEECH.raw ANSWER.raw
//
// WORKSPACE holds the local engines' files, for example the starter
// workspace that tools/workspace/make_workspace.py makes. SPEECH.raw is
// what the microphone hears, 16-bit little-endian mono PCM at 16 kHz; the
// answer is written in the same format. The credentials come from the
// environment: REDEZUR_APIKEY, REDEZUR_APP_ID and REDEZUR_WORKSPACE_ID.
// See docs/ for every key, event and code.
//
// Like a sound card, the loop runs in real time, 20 ms per step: it hands
// the library what the loudspeaker plays now (the answer, or silence) as
// the reference, then what the microphone heard.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"

namespace {

using redezur::ConvEvent;

constexpr size_t kFrame = 640;  // 20 ms at 16 kHz

// What the callback saw. It runs on the library's thread and may not call
// the conversation (those calls answer 68): it only records.
struct Host {
  std::mutex mutex;
  std::deque<unsigned char> to_play;  // answer audio the loudspeaker has yet to play
  std::vector<unsigned char> answer;  // all of it, for the file
  bool speech_began = false;          // the detector heard the user
  bool answered = false;              // DataOutputCompleted came
  bool failed = false;

  static void OnEvent(ConvEvent* event, void* user_data) {
    Host* host = static_cast<Host*>(user_data);
    std::lock_guard<std::mutex> lock(host->mutex);
    switch (event->GetMsgType()) {
      case ConvEvent::kSentenceBegin:
        std::printf("the detector heard speech\n");
        host->speech_began = true;
        break;
      case ConvEvent::kSpeechContent: std::printf("heard: %s\n", event->GetAllResponse()); break;
      case ConvEvent::kBinary: {
        const unsigned char* bytes =
            reinterpret_cast<const unsigned char*>(event->GetBinaryDataInChar());
        if (bytes != nullptr) {
          host->to_play.insert(host->to_play.end(), bytes, bytes + event->GetBinaryDataSize());
          host->answer.insert(host->answer.end(), bytes, bytes + event->GetBinaryDataSize());
        }
        break;
      }
      case ConvEvent::kDataOutputCompleted: host->answered = true; break;
      case ConvEvent::kConversationFailed:
        std::fprintf(stderr, "failed: %d %s\n", event->GetStatusCode(), event->GetErrorMessage());
        host->failed = true;
        break;
      default: break;
    }
  }

  // The next 20 ms the loudspeaker plays: answer audio, else silence.
  std::vector<unsigned char> NextPlayed() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<unsigned char> frame(kFrame, 0);
    const size_t n = std::min(kFrame, to_play.size());
    std::copy(to_play.begin(), to_play.begin() + static_cast<long>(n), frame.begin());
    to_play.erase(to_play.begin(), to_play.begin() + static_cast<long>(n));
    return frame;
  }

  // The answer is over and played out, or the conversation failed.
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return failed || (answered && to_play.empty());
  }
};

// The library's error lines go to stderr. ("log_level" "none" below keeps
// the library from writing its own log there as well.)
void OnLog(redezur::ConvLogLevel level, const char* line, void*) {
  if (level >= redezur::kConvLogLevelError) std::fprintf(stderr, "%s\n", line);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: duplex_local_engines URL WORKSPACE SPEECH.raw ANSWER.raw\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<unsigned char> mic((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (mic.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  mic.resize((mic.size() + kFrame - 1) / kFrame * kFrame, 0);  // whole frames

  const std::string config =
      "{\"url\": \"" + std::string(argv[1]) + "\", \"mode\": \"mix_duplex\", \"apikey\": \"" +
      Env("REDEZUR_APIKEY") + "\", \"app_id\": \"" + Env("REDEZUR_APP_ID") +
      "\", \"workspace_id\": \"" + Env("REDEZUR_WORKSPACE_ID") + "\", \"workspace\": \"" + argv[2] +
      "\", \"enable_aec_module\": true, \"enable_vad_module\": true,"
      " \"upstream\": {\"audio_format\": \"pcm\", \"sample_rate\": 16000},"
      " \"downstream\": {\"audio_format\": \"opus\", \"sample_rate\": 16000},"
      " \"log_level\": \"none\"}";

  Host host;
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&Host::OnEvent, &OnLog, &host);
  const int code = conversation->Connect(config.c_str());
  bool ok = code == 0;
  if (!ok) std::fprintf(stderr, "Connect: %d\n", code);

  // The speech, then silence until the answer has played, at most 30 s.
  const std::vector<unsigned char> silence(kFrame, 0);
  auto next = std::chrono::steady_clock::now();
  for (size_t step = 0; ok && step < 1500 && !(step * kFrame >= mic.size() && host.Done());
       ++step) {
    const std::vector<unsigned char> played = host.NextPlayed();
    const unsigned char* heard = step * kFrame < mic.size() ? &mic[step * kFrame] : silence.data();
    const int ref_code = conversation->SendRefData(played.data(), kFrame);
    const int mic_code = conversation->SendAudioData(heard, kFrame, redezur::kEncoderTypePcm);
    if (ref_code != 0 || mic_code != 0) {
      std::fprintf(stderr, "audio: %d %d\n", ref_code, mic_code);
      ok = false;
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  conversation->Disconnect();
  conversation->DestroyConversation();
  delete conversation;

  std::lock_guard<std::mutex> lock(host.mutex);
  if (!ok || host.failed || !host.speech_began || !host.answered || host.answer.empty()) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary);
  out.write(reinterpret_cast<const char*>(host.answer.data()),
            static_cast<std::streamsize>(host.answer.size()));
  std::printf("wrote %zu bytes of answer to %s\n", host.answer.size(), argv[4]);
  return out ? 0 : 1;
}
