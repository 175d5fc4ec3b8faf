// An example host of the redezur library: it holds one spoken turn with a
// dialog service. It reads a 16 kHz mono WAV, connects with a JSON
// configuration, speaks the file as one push-to-talk turn (or, with --tap,
// as a tap-to-talk turn opened by the host's own voice detection), prints
// every event as one line and writes the service's spoken answer to a WAV.
//
//   redezur-demo --config conf.json --wav in.wav --out reply.wav [--tap]

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redezur/conv_event.h"
#include "redezur/conversation.h"
#include "wav_file.h"

namespace {

using redezur::ConvEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRate = 16000;
constexpr size_t kFrameSamples = 320;  // 20 ms

const char* DialogName(int state) {
  switch (state) {
    case redezur::kDialogIdle: return "Idle";
    case redezur::kDialogListening: return "Listening";
    case redezur::kDialogResponding: return "Responding";
    case redezur::kDialogThinking: return "Thinking";
    default: return "?";
  }
}

// The recognised or answered text of a service message, when it has one.
std::string TextOf(const char* response) {
  if (response == nullptr || response[0] == '\0') return "";
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const size_t length = std::strlen(response);
  if (!reader->parse(response, response + length, &root, nullptr) || !root.isObject()) return "";
  const Json::Value& payload = root["payload"];
  if (!payload.isObject()) return "";
  for (const Json::Value* holder : {&payload, &payload["output"]}) {
    if (holder->isObject() && (*holder)["text"].isString()) return (*holder)["text"].asString();
  }
  return "";
}

// What the host keeps of the conversation; the library calls it on its own
// callback thread.
class Host {
 public:
  static void OnEvent(ConvEvent* event, void* user) { static_cast<Host*>(user)->Handle(event); }

  void Handle(ConvEvent* event) {
    const int type = event->GetMsgType();
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == ConvEvent::kSoundLevel) return;  // one per audio frame: not printed
    if (type == ConvEvent::kBinary) {
      const int bytes = event->GetBinaryDataSize();
      const char* data = event->GetBinaryDataInChar();
      if (data != nullptr && bytes > 0) reply_.insert(reply_.end(), data, data + bytes);
      ++audio_events_;
      cv_.notify_all();
      return;
    }
    FlushAudioLine();
    std::string line = std::string("event ") + event->GetMsgTypeString(-1);
    if (type == ConvEvent::kDialogStateChanged) {
      dialog_ = event->GetDialogStateChanged();
      line += std::string(" state=") + DialogName(dialog_);
    }
    const std::string text = TextOf(event->GetAllResponse());
    if (type == ConvEvent::kSpeechContent && !text.empty()) line += " recognised=\"" + text + "\"";
    if (type == ConvEvent::kRespondingContent && !text.empty())
      line += " response=\"" + text + "\"";
    if (type == ConvEvent::kConversationFailed) {
      line += std::string(" error=\"") + event->GetErrorMessage() + "\"";
      failed_ = true;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (type == ConvEvent::kDataOutputCompleted) answered_ = true;
    ++events_;
    cv_.notify_all();
  }

  // Waits until pred holds (under the host's lock) or the time runs out.
  template <typename Pred>
  bool Wait(milliseconds timeout, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  int dialog() const { return dialog_; }
  bool answered() const { return answered_; }
  bool failed() const { return failed_; }
  size_t events() const { return events_; }
  std::vector<uint8_t> Reply() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushAudioLine();
    return reply_;
  }

 private:
  // The answer's audio arrives in many pieces: one line for a run of them.
  void FlushAudioLine() {
    if (audio_events_ == printed_audio_events_) return;
    std::printf("event Binary x%zu, %zu bytes of the answer's audio so far\n",
                audio_events_ - printed_audio_events_, reply_.size());
    printed_audio_events_ = audio_events_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> reply_;
  size_t audio_events_ = 0;
  size_t printed_audio_events_ = 0;
  size_t events_ = 0;
  int dialog_ = -1;
  bool answered_ = false;
  bool failed_ = false;
};

void OnLog(redezur::ConvLogLevel level, const char* line, void*) {
  if (level >= redezur::kConvLogLevelError) std::fprintf(stderr, "log: %s\n", line);
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: redezur-demo --config FILE --wav IN.wav --out REPLY.wav [--tap]\n"
               "  --config  JSON configuration of the conversation (url, credentials, mode)\n"
               "  --wav     the user's utterance, 16 kHz mono 16-bit WAV\n"
               "  --out     where the service's spoken answer is written\n"
               "  --tap     a tap-to-talk turn opened by the host's voice detection\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::string wav_path;
  std::string out_path = "reply.wav";
  bool tap = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tap") {
      tap = true;
    } else if (i + 1 < argc && arg == "--config") {
      config_path = argv[++i];
    } else if (i + 1 < argc && arg == "--wav") {
      wav_path = argv[++i];
    } else if (i + 1 < argc && arg == "--out") {
      out_path = argv[++i];
    } else {
      return Usage();
    }
  }
  if (config_path.empty() || wav_path.empty()) return Usage();

  demo::WavAudio input;
  std::string error;
  if (!demo::ReadWav(wav_path, &input, &error)) {
    std::fprintf(stderr, "redezur-demo: %s\n", error.c_str());
    return 1;
  }
  if (input.sample_rate != kRate || input.channels != 1) {
    std::fprintf(stderr, "redezur-demo: %s must be 16 kHz mono (it is %d Hz, %d channels)\n",
                 wav_path.c_str(), input.sample_rate, input.channels);
    return 1;
  }
  std::string config;
  if (!ReadText(config_path, &config)) {
    std::fprintf(stderr, "redezur-demo: cannot read %s\n", config_path.c_str());
    return 1;
  }

  Host host;
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&Host::OnEvent, &OnLog, &host);
  if (conversation == nullptr) {
    std::fprintf(stderr, "redezur-demo: no conversation\n");
    return 1;
  }
  std::printf("redezur %s: connecting (%s turn)\n", conversation->GetVersion(),
              tap ? "tap-to-talk" : "push-to-talk");
  int code = conversation->Connect(config.c_str());
  bool ok = code == 0;
  if (!ok) std::fprintf(stderr, "redezur-demo: Connect failed with %d\n", code);

  // The service says when it listens; push-to-talk shows it as Idle until
  // the turn starts.
  const int ready_state = tap ? redezur::kDialogListening : redezur::kDialogIdle;
  if (ok &&
      !host.Wait(milliseconds(5000), [&](const Host& h) { return h.dialog() == ready_state; })) {
    std::fprintf(stderr, "redezur-demo: the service did not get ready\n");
    ok = false;
  }
  if (ok) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(input.samples.data());
    const size_t frames = input.samples.size() / kFrameSamples;
    if (tap) {
      // The host's own voice detection found speech from the first frame on.
      code = conversation->SetAction(redezur::kVoiceDetectedBegin, bytes, kFrameSamples * 2);
    } else {
      code = conversation->SetAction(redezur::kStartHumanSpeech);
    }
    if (code != 0) {
      std::fprintf(stderr, "redezur-demo: the turn did not start (%d)\n", code);
      ok = false;
    }
    // Twice real time: the library buffers and the service hears it all.
    for (size_t f = tap ? 1 : 0; ok && f < frames; ++f) {
      conversation->SendAudioData(bytes + f * kFrameSamples * 2, kFrameSamples * 2,
                                  redezur::kEncoderTypePcm);
      if (f % 25 == 0 || f + 1 == frames) {
        std::fprintf(stderr, "\rstreaming %5.2f s / %5.2f s", (f + 1) * 0.02, frames * 0.02);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::fprintf(stderr, "\n");
    if (ok) {
      code = conversation->SetAction(tap ? redezur::kVoiceDetectedEnd : redezur::kStopHumanSpeech);
      if (code != 0) std::fprintf(stderr, "redezur-demo: the turn did not stop (%d)\n", code);
    }
    if (ok &&
        !host.Wait(milliseconds(15000), [](const Host& h) { return h.answered() || h.failed(); })) {
      std::fprintf(stderr, "redezur-demo: no answer from the service\n");
    }
    // The dialog comes back to its resting state after the answer.
    host.Wait(milliseconds(3000), [&](const Host& h) { return h.dialog() == ready_state; });
  }
  conversation->Disconnect();
  // Completed and its disconnection notice arrive on the callback thread.
  const size_t seen = host.events();
  host.Wait(milliseconds(2000), [&](const Host& h) { return h.events() >= seen + 2; });
  conversation->DestroyConversation();
  delete conversation;

  const std::vector<uint8_t> reply = host.Reply();
  if (!ok || host.failed() || !host.answered() || reply.empty()) {
    std::fprintf(stderr, "redezur-demo: the conversation did not complete\n");
    return 1;
  }
  if (!demo::WriteWav(out_path, kRate, 1, reply)) {
    std::fprintf(stderr, "redezur-demo: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("wrote the answer (%.2f s) to %s\n", reply.size() / 2.0 / kRate, out_path.c_str());
  return 0;
}
