// An example host of the redezur library: it holds one spoken turn with a
// dialog service. It reads a 16 kHz mono WAV, connects with a JSON
// configuration, speaks the file as one push-to-talk turn (or, with --tap,
// as a tap-to-talk turn opened by the host's own voice detection), prints
// every event as one line and writes the service's spoken answer to a WAV.
// With --duplex it holds a mix-duplex conversation through the library's own
// echo canceller and voice detector: the service's greeting is played into a
// simulated room and the user's speech (the WAV) barges in over its echo.
//
//   redezur-demo --config conf.json --wav in.wav --out reply.wav [--tap]
//   redezur-demo --duplex --config conf.json --wav in.wav --out reply.wav
//       --debug-dir DIR [--uplink UPLINK.pcm --uplink-wav UPLINK.wav]

#include <dirent.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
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
    if (type == ConvEvent::kDataOutputCompleted) {
      answered_ = true;
      ++answers_;
    }
    if (type == ConvEvent::kSentenceBegin) begins_.push_back(position_.load());
    if (type == ConvEvent::kSentenceEnd) ends_.push_back(position_.load());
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
  size_t answers() const { return answers_; }
  // Samples of the microphone pushed so far: where the detector's events
  // fall on the host's own timeline.
  void SetPosition(size_t samples) { position_ = samples; }
  std::vector<size_t> Begins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
  }
  std::vector<size_t> Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }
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
  size_t answers_ = 0;
  std::atomic<size_t> position_{0};
  std::vector<size_t> begins_;
  std::vector<size_t> ends_;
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
               "  --tap     a tap-to-talk turn opened by the host's voice detection\n"
               "  --duplex  a mix-duplex talk through the local canceller and detector: the\n"
               "            service's greeting echoes in a simulated room, the WAV barges in;\n"
               "            --debug-dir DIR (the configuration's debug_path, for the\n"
               "            canceller's dumps), --uplink FILE (the service's record of what\n"
               "            it received) --uplink-wav OUT.wav\n");
  return 2;
}

// ---- --duplex: the local canceller and detector in a mix-duplex talk ----

constexpr size_t kMsSamples = kRate / 1000;
constexpr size_t kRoomDelay = 150 * kMsSamples;  // beyond the canceller's fixed 100 ms
constexpr size_t kRoomTaps = 100 * kMsSamples;   // the room's decaying tail
constexpr size_t kBargeIn = 1800 * kMsSamples;   // the user starts over the echo
constexpr size_t kTrailing = 2000 * kMsSamples;  // silence after the user

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

int16_t Clip(double v) { return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v))); }

// What the microphone hears of the loudspeaker: the played samples, late,
// spread by an exponentially decaying response (about -6 dB overall).
std::vector<double> Room(const std::vector<int16_t>& played, size_t total) {
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> h(kRoomTaps);
  double power = 0.0;
  for (size_t k = 0; k < h.size(); ++k) {
    h[k] = (k == 0 ? 3.0 : gauss(rng)) * std::exp(-static_cast<double>(k) / (20.0 * kMsSamples));
    power += h[k] * h[k];
  }
  for (double& v : h) v *= 0.5 / std::sqrt(power);
  std::vector<double> echo(total, 0.0);
  for (size_t n = kRoomDelay; n < total; ++n) {
    double acc = 0.0;
    const size_t last = n - kRoomDelay;  // newest played sample that reaches n
    for (size_t k = 0; k < h.size() && k <= last; ++k) {
      if (last - k < played.size()) acc += h[k] * played[last - k];
    }
    echo[n] = acc;
  }
  return echo;
}

// Mean square of one channel of interleaved samples over [from, to).
double Power(const std::vector<int16_t>& v, size_t channels, size_t channel, size_t from,
             size_t to) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = from; i < to && i * channels + channel < v.size(); ++i, ++n) {
    const double x = v[i * channels + channel];
    sum += x * x;
  }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

std::string FindDump(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".pcm") {
      found = dir + "/" + name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool ReadBytes(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// First and last sample louder than the threshold.
bool SpeechSpan(const std::vector<int16_t>& v, size_t* first, size_t* last) {
  bool any = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::abs(static_cast<int>(v[i])) > 300) {
      if (!any) *first = i;
      *last = i;
      any = true;
    }
  }
  return any;
}

struct DuplexPaths {
  std::string out, debug_dir, uplink, uplink_wav;
};

int RunDuplex(const std::string& config, const demo::WavAudio& user, const DuplexPaths& paths) {
  Host host;
  redezur::Conversation* conversation =
      redezur::Conversation::CreateConversation(&Host::OnEvent, &OnLog, &host);
  if (conversation == nullptr) return 1;
  std::printf("redezur %s: connecting (mix-duplex, local echo canceller and voice detector)\n",
              conversation->GetVersion());
  int code = conversation->Connect(config.c_str());
  bool ok = code == 0;
  if (!ok) std::fprintf(stderr, "redezur-demo: Connect failed with %d\n", code);
  // The service greets first: the answer the loudspeaker plays.
  if (ok &&
      !host.Wait(milliseconds(15000), [](const Host& h) { return h.answered() || h.failed(); })) {
    std::fprintf(stderr, "redezur-demo: no greeting from the service\n");
    ok = false;
  }
  ok = ok && !host.failed();
  const std::vector<int16_t> played = Samples(host.Reply());
  if (ok && played.empty()) {
    std::fprintf(stderr, "redezur-demo: the greeting had no audio\n");
    ok = false;
  }
  size_t speech_from = 0, speech_to = 0;
  if (!SpeechSpan(user.samples, &speech_from, &speech_to)) {
    std::fprintf(stderr, "redezur-demo: the WAV holds no speech\n");
    ok = false;
  }
  const size_t total =
      std::max(played.size() + kRoomDelay + kRoomTaps, kBargeIn + user.samples.size()) + kTrailing;
  std::vector<int16_t> mic(total), ref(total, 0);
  if (ok) {
    const std::vector<double> echo = Room(played, total);
    std::mt19937 rng(3);
    std::normal_distribution<double> hiss(0.0, 8.0);  // the microphone's own floor
    for (size_t n = 0; n < total; ++n) {
      double v = echo[n] + hiss(rng);
      if (n >= kBargeIn && n - kBargeIn < user.samples.size()) v += user.samples[n - kBargeIn];
      mic[n] = Clip(v);
    }
    std::copy(played.begin(), played.end(), ref.begin());
    std::printf(
        "room: echo %zu ms late with a %zu ms decaying tail; the user barges in at %.2f s "
        "(speech %.2f s to %.2f s)\n",
        kRoomDelay / kMsSamples, kRoomTaps / kMsSamples, kBargeIn / double(kRate),
        (kBargeIn + speech_from) / double(kRate), (kBargeIn + speech_to) / double(kRate));
    std::fflush(stdout);
  }
  // At the pace of a sound card: the playback as the reference, then the
  // microphone, one 20 ms frame each.
  const auto* m = reinterpret_cast<const unsigned char*>(mic.data());
  const auto* r = reinterpret_cast<const unsigned char*>(ref.data());
  auto next = Clock::now();
  for (size_t at = 0; ok && at + kFrameSamples <= total; at += kFrameSamples) {
    const int ref_code = conversation->SendRefData(r + 2 * at, 2 * kFrameSamples);
    const int mic_code =
        conversation->SendAudioData(m + 2 * at, 2 * kFrameSamples, redezur::kEncoderTypePcm);
    if (ref_code != 0 || mic_code != 0) {
      std::fprintf(stderr, "redezur-demo: audio refused (%d, %d)\n", ref_code, mic_code);
      ok = false;
    }
    host.SetPosition(at + kFrameSamples);
    next += milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  if (ok && !host.Wait(milliseconds(15000),
                       [](const Host& h) { return h.answers() >= 2 || h.failed(); })) {
    std::fprintf(stderr, "redezur-demo: no answer to the user's speech\n");
    ok = false;
  }
  host.Wait(milliseconds(3000),
            [](const Host& h) { return h.dialog() == redezur::kDialogListening; });
  conversation->Disconnect();
  const size_t seen = host.events();
  host.Wait(milliseconds(2000), [&](const Host& h) { return h.events() >= seen + 2; });
  conversation->DestroyConversation();
  delete conversation;
  ok = ok && !host.failed();

  // Where the host's timeline was when the library told: the local
  // detector's voice start opens the turn (the service confirms it), and the
  // service, not the detector, ends the speech.
  const std::vector<size_t> begins = host.Begins(), ends = host.Ends();
  const double spoke_from = (kBargeIn + speech_from) / double(kRate);
  const double spoke_to = (kBargeIn + speech_to) / double(kRate);
  if (begins.empty()) {
    std::fprintf(stderr, "redezur-demo: the detector found no speech\n");
    ok = false;
  } else {
    std::printf("detector: voice start at %.2f s (the user speaks %.2f s to %.2f s; %s)\n",
                begins.front() / double(kRate), spoke_from, spoke_to,
                begins.front() >= kBargeIn ? "none during the far-end-only stretch"
                                           : "started on the echo");
  }
  if (!ends.empty()) {
    std::printf("service: end of speech at %.2f s\n", ends.front() / double(kRate));
  }

  // Echo reduction on the far-end-only stretch, from the canceller's own
  // input (microphone, reference) and output (detector, recognition) dumps.
  std::vector<uint8_t> in_bytes, out_bytes;
  const std::string in_path = FindDump(paths.debug_dir, "aec_in_");
  const std::string out_path = FindDump(paths.debug_dir, "aec_out_");
  if (!ReadBytes(in_path, &in_bytes) || !ReadBytes(out_path, &out_bytes)) {
    std::fprintf(stderr, "redezur-demo: no canceller dumps in %s\n", paths.debug_dir.c_str());
    ok = false;
  } else {
    const std::vector<int16_t> in = Samples(in_bytes), out = Samples(out_bytes);
    // From the echo's onset (past the canceller's first adaptation) to the
    // barge-in; the output is 50 ms behind its input.
    const size_t from = kRoomDelay + 500 * kMsSamples, to = kBargeIn - 50 * kMsSamples;
    const size_t lag = 50 * kMsSamples;
    const double mic_power = Power(in, 2, 0, from, to);
    const double vad_power = Power(out, 2, 0, from + lag, to + lag);
    const double asr_power = Power(out, 2, 1, from + lag, to + lag);
    if (mic_power <= 0.0 || vad_power <= 0.0 || asr_power <= 0.0) {
      std::fprintf(stderr, "redezur-demo: the dumps are too short for the echo stretch\n");
      ok = false;
    } else {
      std::printf(
          "echo reduction on the far-end-only stretch %.2f s to %.2f s: %.1f dB "
          "(detector signal), %.1f dB (recognition signal)\n",
          from / double(kRate), to / double(kRate), 10.0 * std::log10(mic_power / vad_power),
          10.0 * std::log10(mic_power / asr_power));
    }
  }
  std::vector<uint8_t> uplink;
  if (!paths.uplink.empty()) {
    if (ReadBytes(paths.uplink, &uplink) && !uplink.empty() &&
        demo::WriteWav(paths.uplink_wav, kRate, 1, uplink)) {
      std::printf("wrote the uplink the service received (%.2f s) to %s\n",
                  uplink.size() / 2.0 / kRate, paths.uplink_wav.c_str());
    } else {
      std::fprintf(stderr, "redezur-demo: no uplink in %s\n", paths.uplink.c_str());
      ok = false;
    }
  }
  const std::vector<uint8_t> reply = host.Reply();
  const size_t answer_bytes = reply.size() - std::min(reply.size(), played.size() * 2);
  if (ok && answer_bytes > 0) {
    const std::vector<uint8_t> answer(reply.end() - static_cast<long>(answer_bytes), reply.end());
    if (demo::WriteWav(paths.out, kRate, 1, answer)) {
      std::printf("wrote the answer (%.2f s) to %s\n", answer.size() / 2.0 / kRate,
                  paths.out.c_str());
    }
  }
  if (!ok || answer_bytes == 0) {
    std::fprintf(stderr, "redezur-demo: the duplex conversation did not complete\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::string wav_path;
  std::string out_path = "reply.wav";
  bool tap = false;
  bool duplex = false;
  DuplexPaths duplex_paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tap") {
      tap = true;
    } else if (arg == "--duplex") {
      duplex = true;
    } else if (i + 1 < argc && arg == "--debug-dir") {
      duplex_paths.debug_dir = argv[++i];
    } else if (i + 1 < argc && arg == "--uplink") {
      duplex_paths.uplink = argv[++i];
    } else if (i + 1 < argc && arg == "--uplink-wav") {
      duplex_paths.uplink_wav = argv[++i];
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
  if (duplex) {
    duplex_paths.out = out_path;
    if (duplex_paths.debug_dir.empty()) return Usage();
    if (duplex_paths.uplink_wav.empty()) duplex_paths.uplink_wav = "uplink.wav";
    return RunDuplex(config, input, duplex_paths);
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
