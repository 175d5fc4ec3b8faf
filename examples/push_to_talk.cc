// A push-to-talk conversation: one question from a recording, one spoken
// answer saved to a file.
//
//   push_to_talk URL SPEECH.raw ANSWER.raw
//
// SPEECH.raw is what the user says, 16-bit little-endian mono PCM at
// 16 kHz; the answer is written in the same format. The service must
// answer in Ogg Opus (tools/dialog-sim only with a script whose answers are
// `speech` or `audio_file` actions: its default answer is PCM, see
// docs/configuration.md). The credentials come
// from the environment: REDEZUR_APIKEY, REDEZUR_APP_ID and
// REDEZUR_WORKSPACE_ID. See docs/ for every key, event and code.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// What the callback saw. The callback runs on the library's thread and may
// not call the conversation (those calls answer 68): it only records and
// wakes the main thread.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unsigned char> answer;  // the decoded answer, 16 kHz PCM
  bool answered = false;              // DataOutputCompleted came
  bool failed = false;                // ConversationFailed came
  int dialog = -1;                    // the last DialogStateChanged

  static void OnEvent(ConvEvent* event, void* user_data) {
    Host* host = static_cast<Host*>(user_data);
    std::lock_guard<std::mutex> lock(host->mutex);
    switch (event->GetMsgType()) {
      case ConvEvent::kSpeechContent: std::printf("heard: %s\n", event->GetAllResponse()); break;
      case ConvEvent::kRespondingContent:
        std::printf("answer: %s\n", event->GetAllResponse());
        break;
      case ConvEvent::kBinary: {
        const unsigned char* bytes =
            reinterpret_cast<const unsigned char*>(event->GetBinaryDataInChar());
        if (bytes != nullptr) {
          host->answer.insert(host->answer.end(), bytes, bytes + event->GetBinaryDataSize());
        }
        break;
      }
      case ConvEvent::kDataOutputCompleted: host->answered = true; break;
      case ConvEvent::kDialogStateChanged: host->dialog = event->GetDialogStateChanged(); break;
      case ConvEvent::kConversationFailed:
        std::fprintf(stderr, "failed: %d %s\n", event->GetStatusCode(), event->GetErrorMessage());
        host->failed = true;
        break;
      default: break;
    }
    host->changed.notify_all();
  }

  // Waits until done() holds (or the time is up); false on a failure.
  template <typename Done>
  bool Wait(Done done, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return failed || done(); });
    return !failed && done();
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: push_to_talk URL SPEECH.raw ANSWER.raw\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> speech((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  if (speech.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }

  // 16 kHz PCM up; Opus down, which the library decodes to 16 kHz PCM.
  const std::string config =
      "{\"url\": \"" + std::string(argv[1]) + "\", \"mode\": \"push_to_talk\", \"apikey\": \"" +
      Env("REDEZUR_APIKEY") + "\", \"app_id\": \"" + Env("REDEZUR_APP_ID") +
      "\", \"workspace_id\": \"" + Env("REDEZUR_WORKSPACE_ID") +
      "\", \"upstream\": {\"audio_format\": \"pcm\", \"sample_rate\": 16000},"
      " \"downstream\": {\"audio_format\": \"opus\", \"sample_rate\": 16000},"
      " \"log_level\": \"none\"}";

  Host host;
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&Host::OnEvent, &OnLog, &host);
  int code = conversation->Connect(config.c_str());
  bool ok = code == 0;
  if (!ok) std::fprintf(stderr, "Connect: %d\n", code);

  // Press: open the turn, stream the speech in 20 ms frames, release.
  if (ok) {
    code = conversation->SetAction(redezur::kStartHumanSpeech);
    ok = code == 0;
    if (!ok) std::fprintf(stderr, "start of the turn: %d\n", code);
  }
  const size_t frame = 640;  // 20 ms at 16 kHz
  for (size_t at = 0; ok && at < speech.size(); at += frame) {
    const size_t length = std::min(frame, speech.size() - at);
    code = conversation->SendAudioData(&speech[at], length, redezur::kEncoderTypePcm);
    while (code == redezur::kAudioQueueFull) {  // faster than real time: wait for room
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      code = conversation->SendAudioData(&speech[at], length, redezur::kEncoderTypePcm);
    }
    ok = code == 0;
    if (!ok) std::fprintf(stderr, "audio: %d\n", code);
  }
  if (ok) {
    code = conversation->SetAction(redezur::kStopHumanSpeech);
    ok = code == 0;
    if (!ok) std::fprintf(stderr, "end of the turn: %d\n", code);
  }

  // The answer: its audio, then the dialog back to Idle.
  ok = ok && host.Wait([&] { return host.answered; }, 30) &&
       host.Wait([&] { return host.dialog == redezur::kDialogIdle; }, 10);
  conversation->Disconnect();
  conversation->DestroyConversation();
  delete conversation;

  std::lock_guard<std::mutex> lock(host.mutex);
  if (!ok || host.answer.empty()) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(host.answer.data()),
            static_cast<std::streamsize>(host.answer.size()));
  std::printf("wrote %zu bytes of answer to %s\n", host.answer.size(), argv[3]);
  return out ? 0 : 1;
}
