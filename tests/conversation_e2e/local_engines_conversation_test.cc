// Tap-to-talk conversations through the public API against the simulated
// dialog service with the library's own engines on: the echo canceller fed
// microphone and reference as a host would, and the voice detector (the
// project's energy network) opening the turn.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/aec/echo_fixture.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using std::chrono::milliseconds;
using testing::DialogSimPeer;
using testing::E2eHost;
using testing::HostSeen;
using testing::IndexOf;
using testing::ModeNames;
using testing::NamesOf;
using testing::Quoted;

const char kToken[] = "tok-E2eLocal-0123456789abcdef";
const char kApiKey[] = "sk-E2eLocal-kestrum-0123456789abcdef";
constexpr int kRate = 16000;
constexpr int kFrameSamples = 320;  // 20 ms
// Frames that come out while a voice start moves the pre-speech audio are
// held for it, so none may be missing.
constexpr size_t kMaxSkippedFrames = 0;
constexpr int kMsSamples = kRate / 1000;

double Correlation(const std::vector<int16_t>& a, size_t a_from, const std::vector<int16_t>& b,
                   size_t b_from, size_t n) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < n && a_from + i < a.size() && b_from + i < b.size(); ++i) {
    const double x = a[a_from + i], y = b[b_from + i];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

class LocalEnginesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assets_ = new testing::TempDir();
    const std::vector<int16_t> sweep = testing::MakeSweep(*assets_, kRate, 1.0);
    testing::WriteRawS16(assets_->File("answer.raw"), sweep);
    answer_ok_ =
        !sweep.empty() &&
        testing::RunCommand({"opusenc", "--quiet", "--raw", "--raw-rate", "16000", "--raw-chan",
                             "1", assets_->File("answer.raw"), assets_->File("answer.opus")}) == 0;
  }
  static void TearDownTestSuite() {
    delete assets_;
    assets_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(answer_ok_) << "sox and opusenc make the service's answer"; }

  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
  }

  // A service that listens after Started, hears the speech start, ends the
  // speech by itself after `turn_bytes` and answers with audio.
  std::string Script(int ws_version, size_t turn_bytes) {
    const ModeNames n = NamesOf(ws_version);
    const std::string turn = std::string("[") + R"({"event":")" + n.speech_ended + R"("},)" +
                             R"({"event":")" + n.content +
                             R"(","payload":{"text":"hello service","finished":true}},)" +
                             R"({"event":"DialogStateChanged","state":"Thinking"},)" +
                             R"({"event":"DialogStateChanged","state":"Responding"},)" +
                             R"({"event":"RespondingStarted"},)" + R"({"event":")" + n.answer +
                             R"(","payload":{"text":"hello user"}},)" + R"({"audio_file":)" +
                             Quoted(assets_->File("answer.opus")) + R"(,"pages_per_frame":2},)" +
                             R"({"event":"RespondingEnded"},)" +
                             R"({"event":"DialogStateChanged","state":"Listening"}])";
    return std::string(R"({"expect_token":")") + (ws_version == 3 ? kApiKey : kToken) +
           R"(","save_audio":)" + Quoted(dir_.File("uplink.bin")) + R"(,"end_of_speech_bytes":)" +
           std::to_string(turn_bytes) + R"(,"replies":{)" +
           R"("Start":[{"event":"Started"},{"event":"DialogStateChanged","state":"Listening"}],)" +
           "\"" + n.send + R"(":[{"event":"SpeechStarted"}],"EndOfSpeech":)" + turn + "}}";
  }

  static std::string Formats(int ws_version) {
    if (ws_version == 1) {
      return R"("format":"pcm","sample_rate":16000,"outbound_format":"opus",)"
             R"("outbound_sample_rate":16000)";
    }
    if (ws_version == 2) {
      return R"("sample_rate":16000,"dialog_attributes":{"inbound_format":"pcm",)"
             R"("outbound_format":"opus","outbound_sample_rate":16000})";
    }
    return R"("sample_rate":16000,"upstream":{"audio_format":"pcm","sample_rate":16000},)"
           R"("downstream":{"audio_format":"opus","sample_rate":16000})";
  }

  // Tap-to-talk; `modules` says which local engines are on. The service's
  // answer time-out is wide: no test here is about a silent service, and a
  // loaded machine's simulator once took longer than 1.5 s to answer Start.
  std::string Config(int ws_version, const std::string& modules) {
    return std::string(R"({"url":")") + sim_.Url("/ws/v1/dialog", "localhost") +
           R"(","ws_version":)" + std::to_string(ws_version) + R"(,"apikey":")" + kApiKey +
           R"(","app_id":"app-1","workspace_id":"ws-1","token":")" + kToken +
           R"(","appkey":"appkey-1","device_id":"dev-1","mode":"tap2talk",)" + Formats(ws_version) +
           R"(,"recv_timeout":5000,)" + modules + R"(,"enable_kws_module":false,"workspace":")" +
           dir_.path() + R"(","debug_path":")" + dir_.File("debug") +
           R"(","save_log":true,"log_level":"debug"})";
  }

  // The service runs before the configuration names its port.
  void Connect(const std::string& script, int ws_version, const std::string& modules) {
    ASSERT_TRUE(sim_.Start(script)) << sim_.error();
    const std::string config = Config(ws_version, modules);
    conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
    ASSERT_NE(conversation_, nullptr);
    ASSERT_EQ(conversation_->Connect(config.c_str()), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
    ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));
  }

  // The samples of uplink audio the service holds so far.
  size_t UplinkSamples() {
    struct stat st {};
    return stat(dir_.File("uplink.bin").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) / 2
                                                           : 0;
  }

  // Waits while the host is more than `ahead` samples past what reached
  // the service; false when the uplink stopped growing meanwhile.
  bool KeepWithin(size_t at, size_t ahead) {
    size_t seen = UplinkSamples();
    auto progress = std::chrono::steady_clock::now();
    while (at > seen + ahead) {
      std::this_thread::sleep_for(milliseconds(10));
      const size_t now = UplinkSamples();
      if (now > seen) {
        seen = now;
        progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(10)) {
        return false;
      }
    }
    return true;
  }

  // 20-ms frames at `speed` times real time; the reference frame, when
  // given, goes first as a host hands over what it is about to play.
  // `ahead`: the host also waits for the engine (see KeepWithin), whose
  // bounded input drops the oldest frames when a slow build falls behind.
  void Stream(const std::vector<int16_t>& mic, const std::vector<int16_t>* ref, int speed,
              size_t ahead = 0) {
    const auto* m = reinterpret_cast<const unsigned char*>(mic.data());
    const auto* r = ref != nullptr ? reinterpret_cast<const unsigned char*>(ref->data()) : nullptr;
    for (size_t at = 0; at + kFrameSamples <= mic.size(); at += kFrameSamples) {
      if (ahead > 0 && at % (25 * kFrameSamples) == 0) {
        ASSERT_TRUE(KeepWithin(at, ahead)) << "uplink stalled at sample " << at;
      }
      if (r != nullptr) {
        ASSERT_EQ(conversation_->SendRefData(r + 2 * at, 2 * kFrameSamples), 0);
      }
      ASSERT_EQ(conversation_->SendAudioData(m + 2 * at, 2 * kFrameSamples, kEncoderTypePcm), 0);
      std::this_thread::sleep_for(milliseconds(20 / speed));
    }
  }

  // The turn ends with the service's answer and Listening again.
  // The `turn`th answer is over once Listening follows its end of output.
  void WaitAnswered(size_t turn = 1) {
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kDataOutputCompleted, turn, milliseconds(15000)));
    const std::vector<HostSeen> events = host_.Events();
    int done = -1;
    for (size_t k = 0; k < turn; ++k) {
      done = IndexOf(events, ConvEvent::kDataOutputCompleted, static_cast<size_t>(done + 1));
    }
    ASSERT_TRUE(
        host_.WaitForDialog(kDialogListening, static_cast<size_t>(done), milliseconds(5000)));
  }

  std::vector<int16_t> Uplink() {
    return testing::BytesToPcm(testing::ReadFile(dir_.File("uplink.bin")));
  }

  int CountCommand(const std::string& name) {
    int n = 0;
    for (const std::string& c : testing::CommandNames(sim_.Record())) n += c == name;
    return n;
  }

  void Teardown() {
    conversation_->Disconnect();
    EXPECT_EQ(conversation_->DestroyConversation(), 0);
    delete conversation_;
    conversation_ = nullptr;
  }

  static testing::TempDir* assets_;
  static bool answer_ok_;

  testing::TempDir dir_;
  DialogSimPeer sim_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
};

testing::TempDir* LocalEnginesTest::assets_ = nullptr;
bool LocalEnginesTest::answer_ok_ = false;

// The far end plays while the near end talks over it from 4 s on; the host
// feeds the microphone (near end plus the sox-made echo) and the reference.
// The service's record is the canceller's output: the near end, with the
// echo well down.
TEST_F(LocalEnginesTest, CancellerOnUplinksTheNearEndWithTheEchoRemoved) {
  // The echo comes back 150 ms late: a device's playback latency (which
  // the canceller's fixed delay assumes) plus the room.
  testing::EchoFixture f = testing::MakeEchoFixture(*assets_, 4.0, 0.150);
  if (!f.error.empty()) GTEST_SKIP() << f.error;
  // A microphone's own noise floor: the service would take digital
  // silence for the client's keep-alive frames.
  std::mt19937 rng(3);
  std::normal_distribution<float> hiss(0.0f, 8.0f);
  for (int16_t& s : f.mic) {
    s = static_cast<int16_t>(std::max(-32768, std::min(32767, s + int(hiss(rng)))));
  }
  // Up to a second after the near end stops talking.
  size_t last = 0;
  for (size_t i = 0; i < f.near.size(); ++i) last = std::abs(f.near[i]) > 300 ? i : last;
  const size_t total = std::min(f.mic.size(), last + kRate);
  for (std::vector<int16_t>* v : {&f.far, &f.echo, &f.near, &f.mic}) v->resize(total);
  ASSERT_GT(last, static_cast<size_t>(f.near_start));

  // The canceller's residual-echo network from the starter workspace: a
  // unit mask, so what the uplink loses is the linear canceller's work.
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &made)) << made;
  const size_t turn_bytes = 2 * (total - kRate / 2);
  Connect(Script(2, turn_bytes), 2,
          R"("enable_aec_module":true,"enable_vad_module":false,)"
          R"("enable_external_vad_module":true,"save_wav":true)");
  if (HasFatalFailure()) return;
  ASSERT_EQ(conversation_->SetAction(kVoiceDetectedBegin), 0);
  // Up to 2 s ahead of the uplink: well inside the canceller's 4 s queue.
  Stream(f.mic, &f.far, 10, 2 * kRate);
  if (HasFatalFailure()) return;
  WaitAnswered();
  if (HasFatalFailure()) return;
  const std::vector<HostSeen> events = host_.Events();
  const int begin = IndexOf(events, ConvEvent::kSentenceBegin);
  ASSERT_GE(begin, 0);
  EXPECT_LT(begin, IndexOf(events, ConvEvent::kDataOutputCompleted));
  Teardown();
  EXPECT_EQ(1, CountCommand("SendSpeech"));

  // The canceller's input dump (microphone left, reference right) holds
  // both in step, frame for frame, however the host's calls interleaved
  // with the engine's threads.
  std::string listing;
  testing::RunCommand({"find", dir_.File("debug"), "-name", "aec_in_*.pcm"}, &listing);
  const std::vector<int16_t> fed =
      testing::BytesToPcm(testing::ReadFile(listing.substr(0, listing.find('\n'))));
  // At least the turn: the canceller's output made the service's end of
  // speech. Frames the host gave after it may still wait in the canceller's
  // queue when the turn winds down on a slow build.
  ASSERT_GE(fed.size() / 2, turn_bytes / 2) << listing;
  size_t slips = 0, first_slip = 0;
  // Up to the service's end of speech, after which the turn winds down.
  const size_t in_turn = std::min(fed.size() / 2, turn_bytes / 2 - kRate / 2);
  for (size_t i = 0; i < in_turn; ++i) {
    const bool slip = fed[2 * i] != f.mic[i] || fed[2 * i + 1] != f.far[i];
    if (slip && slips++ == 0) first_slip = i;
  }
  EXPECT_EQ(0u, slips) << "samples fed out of step from " << first_slip << " (mic "
                       << (fed[2 * first_slip] == f.mic[first_slip]) << ")";
  // Reference and microphone in equal 20 ms frames is the framing the
  // library takes: no frame finds its reference short.
  size_t short_reference = 0;
  for (const std::string& line : host_.Logs()) {
    short_reference += line.find("from ref_ring_buffer_, but") != std::string::npos;
  }
  EXPECT_EQ(short_reference, 0u);

  const std::vector<int16_t> uplink = Uplink();
  ASSERT_GE(uplink.size() * 2, turn_bytes);
  // The canceller's own latency: where the uplink follows the near end.
  int lag = 0;
  const double whole = testing::BestCorrelation(f.near, uplink, 2000, &lag);
  const size_t talk = static_cast<size_t>(f.near_start);
  const size_t settle = 2 * kRate + 16384;  // fade-in, the delay estimate, adaptation
  const size_t end = std::min(last, uplink.size() - static_cast<size_t>(lag));
  const double erle = testing::EnergyRatioDb(f.mic, uplink, settle, talk, static_cast<size_t>(lag));
  const double near_up = Correlation(f.near, talk, uplink, talk + lag, end - talk);
  const double near_mic = Correlation(f.near, talk, f.mic, talk, end - talk);
  std::printf("[ e2e aec  ] lag %d, ERLE %.1f dB, near end correlation %.3f (mic %.3f)\n", lag,
              erle, near_up, near_mic);
  EXPECT_GT(whole, 0.5);
  EXPECT_GT(erle, 15.0) << "echo before the near end talks";
  EXPECT_GT(near_up, 0.85) << "near end in double talk";
  EXPECT_GT(near_up, near_mic + 0.05) << "the uplink is cleaner than the microphone";
}

// How many samples of `uplink` from `at` on follow `audio` from `from` on,
// sample for sample, where whole 20-ms frames of the audio (up to
// `max_skips`) may be missing; `skips` counts them. A gap starts at a frame
// of the host's, which need not fall on a frame of the uplink, so the walk
// is per sample.
size_t FollowWithSkips(const std::vector<int16_t>& uplink, size_t at,
                       const std::vector<int16_t>& audio, size_t from, size_t max_skips,
                       size_t* skips) {
  constexpr size_t kAgree = 64;      // samples of noise that must agree after a gap
  size_t u = at, i = from, run = 0;  // run: samples followed since the last gap
  *skips = 0;
  while (u < uplink.size()) {
    if (i < audio.size() && uplink[u] == audio[i]) {
      ++u, ++i, ++run;
      continue;
    }
    if (run < kAgree) break;
    // Noise may agree by chance for a few samples past the gap's start.
    bool found = false;
    for (size_t k = 1; k + *skips <= max_skips && !found; ++k) {
      for (size_t d = 0; d <= std::min<size_t>(run - 1, kFrameSamples) && !found; ++d) {
        const size_t u2 = u - d, i2 = i - d + k * kFrameSamples;
        const size_t n = std::min(kAgree, uplink.size() - u2);
        if (i2 + n <= audio.size() && std::equal(uplink.begin() + static_cast<long>(u2),
                                                 uplink.begin() + static_cast<long>(u2 + n),
                                                 audio.begin() + static_cast<long>(i2))) {
          u = u2 + n, i = i2 + n, run = n;
          *skips += k;
          found = true;
        }
      }
    }
    if (!found) break;
  }
  return u - at;
}

// Speech between known stretches of low noise, made with espeak-ng.
struct Spliced {
  std::vector<int16_t> audio;
  size_t onset = 0;   // samples
  size_t offset = 0;  // last loud sample
};

bool MakeSpliced(const testing::TempDir& dir, size_t lead_ms, size_t tail_ms, Spliced* out) {
  const std::string wav = dir.File("turn.wav"), raw = dir.File("turn.raw");
  if (testing::RunCommand({"espeak-ng", "-w", wav, "hello there, how are you today"}) != 0 ||
      testing::RunCommand({"sox", wav, "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer",
                           "-t", "raw", raw}) != 0) {
    return false;
  }
  const std::vector<int16_t> speech = testing::ReadRawS16(raw);
  if (speech.empty()) return false;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  auto noisy = [&](int v) {
    return static_cast<int16_t>(std::max(-32768, std::min(32767, v + int(noise(rng)))));
  };
  for (size_t i = 0; i < lead_ms * kMsSamples; ++i) out->audio.push_back(noisy(0));
  const size_t base = out->audio.size();
  size_t first = 0, last = 0;
  for (size_t i = 0; i < speech.size(); ++i) {
    if (std::abs(speech[i]) > 300) {
      if (first == 0) first = i;
      last = i;
    }
    out->audio.push_back(noisy(speech[i]));
  }
  for (size_t i = 0; i < tail_ms * kMsSamples; ++i) out->audio.push_back(noisy(0));
  out->onset = base + first;
  out->offset = base + last;
  return true;
}

struct DetectorCase {
  const char* name;
  int ws_version;
  int speed;  // times real time
};

class DetectorTurnTest : public LocalEnginesTest,
                         public ::testing::WithParamInterface<DetectorCase> {};

// The detector's voice start opens the turn: the service hears the speech
// start and receives the speech from shortly before its onset on. The
// detector's voice end leaves the turn to the service, which ends it.
TEST_P(DetectorTurnTest, LocalDetectorOpensTheTurn) {
  const DetectorCase& c = GetParam();
  Spliced sp;
  if (!MakeSpliced(dir_, 1500, 2000, &sp)) GTEST_SKIP() << "espeak-ng or sox missing";
  // The energy network as the local detector: the starter workspace.
  std::string made;
  ASSERT_TRUE(testing::MakeStarterWorkspace(dir_.path(), &made)) << made;
  // The service ends the speech 600 ms past its offset, as counted from
  // the earliest start the detector may give.
  const size_t earliest = sp.onset - std::min(sp.onset, size_t{420} * kMsSamples);
  const size_t turn_bytes = 2 * (sp.offset + 600 * kMsSamples - earliest);
  Connect(Script(c.ws_version, turn_bytes), c.ws_version,
          R"("enable_vad_module":true,"enable_aec_module":false)");
  if (HasFatalFailure()) return;
  // Two turns: after the answer the detector listens again.
  for (size_t turn = 1; turn <= 2; ++turn) {
    Stream(sp.audio, nullptr, c.speed);
    if (HasFatalFailure()) return;
    WaitAnswered(turn);
    if (HasFatalFailure()) return;
  }
  const std::vector<HostSeen> events = host_.Events();
  size_t from = 0;
  for (size_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    // Mode 3 keeps the local voice start from the host; the others tell it.
    const int begin = IndexOf(events, ConvEvent::kSentenceBegin, from);
    const int sentence_end = IndexOf(events, ConvEvent::kSentenceEnd, from);
    const int output_started = IndexOf(events, ConvEvent::kDataOutputStarted, from);
    ASSERT_GE(output_started, 0);
    const int audio = IndexOf(events, ConvEvent::kBinary, static_cast<size_t>(output_started));
    const int output_done = IndexOf(events, ConvEvent::kDataOutputCompleted, from);
    if (c.ws_version != 3) {
      ASSERT_GE(begin, 0);
      EXPECT_LT(begin, output_started);
    }
    if (c.ws_version != 1) {
      ASSERT_GE(sentence_end, 0);
      EXPECT_LT(sentence_end, output_started);
    }
    ASSERT_GE(audio, 0);
    EXPECT_LT(audio, output_done);
    from = static_cast<size_t>(output_done) + 1;
  }
  Teardown();
  EXPECT_EQ(2, CountCommand(NamesOf(c.ws_version).send)) << "each turn opened once";

  // Each turn's uplink is the host's audio from the detector's start on,
  // in order, the lookback before the onset included.
  const std::vector<int16_t> all = Uplink();
  // Where a turn's uplink ends is told by the audio, not by the record's
  // size when the host saw the answer: a loaded service may store the end
  // of a turn later. The second turn runs to the record's end: nothing
  // follows it.
  size_t first = 0;
  for (size_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn + 1));
    // The uplink is one unbroken stretch of the host's audio per turn.
    size_t start = sp.audio.size();
    size_t skipped = 0;
    size_t length = 0;
    for (size_t s = 0; s + kFrameSamples <= sp.audio.size(); s += kFrameSamples / 2) {
      length = FollowWithSkips(all, first, sp.audio, s, kMaxSkippedFrames, &skipped);
      if (length >= static_cast<size_t>(kFrameSamples)) {
        start = s;
        break;
      }
    }
    ASSERT_LT(start, sp.audio.size()) << "the uplink is no stretch of the host's audio";
    if (turn == 1) {
      ASSERT_EQ(first + length, all.size()) << "the second turn is one stretch of the host's audio";
    }
    const std::vector<int16_t> uplink(all.begin() + static_cast<long>(first),
                                      all.begin() + static_cast<long>(first + length));
    first += length;
    ASSERT_GE(uplink.size() * 2, turn_bytes);
    ASSERT_LE(uplink.size(), sp.audio.size());
    std::printf("[ e2e vad  ] turn %zu: %zu frame(s) skipped\n", turn + 1, skipped);
    std::printf("[ e2e vad  ] turn %zu uplink from %zu ms, onset %zu ms, offset %zu ms\n", turn + 1,
                start / kMsSamples, sp.onset / kMsSamples, sp.offset / kMsSamples);
    EXPECT_LE(start, sp.onset) << "pre-speech audio comes first";
    EXPECT_GE(start, earliest) << "no more than the window and the lookback before the onset";
    EXPECT_GE(start + uplink.size() + skipped * kFrameSamples, sp.offset) << "the speech whole";
  }
}

// At real-time pace, as a host pushes: at 4x on a loaded 2-core machine the
// uplink once matched no stretch of the input.
const DetectorCase kDetectorCases[] = {
    {"Mode1RealTime", 1, 1},
    {"Mode2RealTime", 2, 1},
    {"Mode3RealTime", 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Modes, DetectorTurnTest, ::testing::ValuesIn(kDetectorCases),
                         [](const ::testing::TestParamInfo<DetectorCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace redezur
