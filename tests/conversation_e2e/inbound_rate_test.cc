// Every inbound rate a host may capture at, in every upstream format, in
// push-to-talk and in duplex with the local detector, through the public API
// against the simulated service (protocol mode 3, the default, with the
// rate given as the top-level "sample_rate"): the service's record holds
// the whole utterance (PCM byte-exact, Opus decoded within one frame of the
// input), or Connect refuses the rate at once with 53 and a line naming it.

#include <gtest/gtest.h>
#include <json/json.h>
#include <opus/opus.h>
#include <opus/opusfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "conversation_e2e/e2e_host.h"
#include "redezur/conversation.h"
#include "testing/audio/codec_test_util.h"
#include "testing/base/temp_dir.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/workspace/starter_workspace.h"

namespace redezur {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::DialogSimPeer;
using testing::E2eHost;

const char kApiKey[] = "sk-E2eRates-kestrum-0123456789abcdef";
// The rates Opus codes at; the others cannot go up as Opus.
const int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

struct RateCase {
  int rate;
  std::string format;
  bool duplex;
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, const char*, bool>>& info) {
  std::string format = std::get<1>(info.param);
  std::replace(format.begin(), format.end(), '-', '_');
  return std::string(std::get<2>(info.param) ? "Duplex" : "PushToTalk") + "_" + format + "_" +
         std::to_string(std::get<0>(info.param));
}

bool IsOpusRate(int rate) {
  return std::find(std::begin(kOpusRates), std::end(kOpusRates), rate) != std::end(kOpusRates);
}

// Low noise, a buzz the energy detector hears, low noise again.
// The noise keeps every frame off zero (an all-zero frame is the client's
// keep-alive to the service). The length is no whole number of 20 ms
// frames, so the turn ends inside a block of every format.
struct Utterance {
  std::vector<int16_t> audio;
  size_t onset = 0;
};

Utterance MakeUtterance(int rate, bool duplex) {
  Utterance u;
  std::mt19937 rng(static_cast<unsigned>(rate));
  std::normal_distribution<float> noise(0.0f, 30.0f);
  auto sample = [&](double v) {
    const double s = v + noise(rng);
    return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, s)));
  };
  const size_t ms = static_cast<size_t>(rate) / 1000;
  const size_t lead = (duplex ? 400 : 200) * rate / 1000;
  const size_t tone = static_cast<size_t>(rate) * 6 / 5;
  const size_t tail = (duplex ? 400 : 200) * rate / 1000 + 7 * ms;
  for (size_t i = 0; i < lead; ++i) u.audio.push_back(sample(0));
  u.onset = u.audio.size();
  for (size_t i = 0; i < tone; ++i) {
    // A voice-like buzz: 160 Hz swept by 40 Hz three times a second, with
    // its harmonics to 3 kHz falling off.
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * 160 * t - (40.0 / 3) * std::cos(2 * M_PI * 3 * t);
    double v = 0;
    for (int k = 1; 160 * k < 3000 && 160 * k < rate / 2; ++k) v += std::sin(k * phase) / k;
    u.audio.push_back(sample(4000 * v));
  }
  for (size_t i = 0; i < tail; ++i) u.audio.push_back(sample(0));
  return u;
}

// First sample of the tone.
size_t Onset(const std::vector<int16_t>& pcm) {
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(static_cast<int>(pcm[i])) > 3000) return i;
  }
  return pcm.size();
}

// Normalised correlation of a stretch of the tone at lags around `lag`.
double ToneCorrelation(const std::vector<int16_t>& in, size_t in_onset,
                       const std::vector<int16_t>& out, long lag, int rate) {
  const long span = rate / 5;
  const long slack = rate / 500;
  double best = -1;
  for (long l = lag - slack; l <= lag + slack; ++l) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = 0; i < span; ++i) {
      const long a = static_cast<long>(in_onset) + rate / 10 + i;
      const long b = a + l;
      if (a < 0 || b < 0 || a >= static_cast<long>(in.size()) ||
          b >= static_cast<long>(out.size())) {
        continue;
      }
      xy += static_cast<double>(in[a]) * out[b];
      xx += static_cast<double>(in[a]) * in[a];
      yy += static_cast<double>(out[b]) * out[b];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// The Ogg Opus uplink decoded by libopusfile (pre-skip and end trimming by
// the stream's granules), at 48 kHz.
std::vector<int16_t> DecodeOgg(const std::string& stream) {
  std::vector<int16_t> out;
  int error = 0;
  OggOpusFile* file =
      op_open_memory(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), &error);
  if (file == nullptr) return out;
  std::vector<int16_t> buffer(5760);
  for (;;) {
    const int n = op_read(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  op_free(file);
  return out;
}

// Raw Opus packets ("opu": a length byte in front of each), decoded at the
// inbound rate; *packets gets their count.
std::vector<int16_t> DecodeRaw(const std::vector<std::string>& frames, bool length_byte, int rate,
                               size_t* packets) {
  std::vector<int16_t> out;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &error);
  if (decoder == nullptr) return out;
  std::vector<int16_t> pcm(static_cast<size_t>(rate) * 120 / 1000);
  *packets = 0;
  for (const std::string& frame : frames) {
    const size_t skip = length_byte ? 1 : 0;
    if (frame.size() <= skip) continue;
    if (length_byte && static_cast<unsigned char>(frame[0]) != frame.size() - 1) return {};
    const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(frame.data()) + skip,
                              static_cast<opus_int32>(frame.size() - skip), pcm.data(),
                              static_cast<int>(pcm.size()), 0);
    if (n < 0) return {};
    out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    ++*packets;
  }
  opus_decoder_destroy(decoder);
  return out;
}

class InboundRateTest : public ::testing::TestWithParam<std::tuple<int, const char*, bool>> {
 protected:
  // One service and one starter workspace for the whole table: each case is
  // one connection of the service's record.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    sim_ = new DialogSimPeer();
    workspace_ok_ = testing::MakeStarterWorkspace(dir_->path(), &workspace_out_);
    const std::string script = std::string(R"({"mode":3,"expect_token":")") + kApiKey +
                               R"(","save_audio":")" + dir_->File("uplink.bin") +
                               R"(","replies":{"Start":[{"event":"Started"},)"
                               R"({"event":"DialogStateChanged","state":"Listening"}],)"
                               R"("SendSpeech":[{"event":"SpeechStarted"}]}})";
    sim_ok_ = sim_->Start(script);
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(workspace_ok_) << workspace_out_;
    ASSERT_TRUE(sim_ok_) << sim_->error();
    c_.rate = std::get<0>(GetParam());
    c_.format = std::get<1>(GetParam());
    c_.duplex = std::get<2>(GetParam());
  }

  void TearDown() override {
    if (conversation_ != nullptr) {
      conversation_->Disconnect();
      conversation_->DestroyConversation();
      delete conversation_;
      conversation_ = nullptr;
    }
  }

  std::string Config() const {
    const std::string modules = c_.duplex ? R"("mode":"duplex","enable_vad_module":true,)"
                                          : R"("mode":"push_to_talk","enable_vad_module":false,)";
    return std::string(R"({"url":")") + sim_->Url("/ws/v1/dialog") + R"(","apikey":")" + kApiKey +
           R"(","app_id":"app-1","workspace_id":"ws-1","device_id":"dev-1",)" + modules +
           R"("sample_rate":)" + std::to_string(c_.rate) + R"(,"upstream":{"audio_format":")" +
           c_.format + R"("},"downstream":{"audio_format":"pcm","sample_rate":16000},)" +
           R"("recv_timeout":5000,"enable_aec_module":false,"enable_kws_module":false,)" +
           R"("workspace":")" + dir_->path() + R"("})";
  }

  // The saved uplink of connection `index`.
  static std::string UplinkPath(int index) {
    return index == 0 ? dir_->File("uplink.bin")
                      : dir_->File("uplink.bin." + std::to_string(index));
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  static size_t UplinkBytes(int index) {
    struct stat st {};
    return stat(UplinkPath(index).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

  // 20 ms frames as fast as the library takes them; a full queue (69) is
  // pushed again once it has caught up.
  void Stream(const std::vector<int16_t>& pcm) {
    const size_t step = static_cast<size_t>(c_.rate) / 50;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    for (size_t at = 0; at < pcm.size(); at += step) {
      const size_t n = std::min(step, pcm.size() - at);
      int code = kAudioQueueFull;
      const auto until = Clock::now() + std::chrono::seconds(10);
      while ((code = conversation_->SendAudioData(bytes + 2 * at, 2 * n, kEncoderTypePcm)) ==
                 kAudioQueueFull &&
             Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_EQ(code, 0) << "at sample " << at;
    }
  }

  // The speech frames the service received so far, in order (the sim lists
  // their sizes after their bytes).
  static std::vector<std::string> SpeechFrames(int index) {
    const std::string sizes = testing::ReadFile(UplinkPath(index) + ".sizes");
    const std::string all = testing::ReadFile(UplinkPath(index));
    std::vector<std::string> frames;
    size_t at = 0;
    size_t line = 0;
    while (line < sizes.size()) {
      const size_t end = sizes.find('\n', line);
      if (end == std::string::npos) break;
      const size_t n = std::stoul(sizes.substr(line, end - line));
      line = end + 1;
      if (at + n > all.size()) break;
      frames.push_back(all.substr(at, n));
      at += n;
    }
    return frames;
  }

  // Where the uplink's first 20 ms are in the pushed audio; -1 when nowhere.
  long UplinkStart(const std::vector<int16_t>& uplink, const std::vector<int16_t>& pushed) const {
    const size_t n = static_cast<size_t>(c_.rate) / 50;
    if (uplink.size() < n) return -1;
    const auto at = std::search(pushed.begin(), pushed.end(), uplink.begin(),
                                uplink.begin() + static_cast<long>(n));
    return at == pushed.end() ? -1 : static_cast<long>(at - pushed.begin());
  }

  // The uplink so far decoded at the inbound rate, and the lag of its audio
  // behind the host's (from the tone's onset); false when it has no tone.
  bool DecodeUplink(int index, size_t onset, std::vector<int16_t>* out, long* lag,
                    size_t* packets) const {
    const std::string all = testing::ReadFile(UplinkPath(index));
    std::vector<int16_t> decoded;
    int decoded_rate = c_.rate;
    *packets = 0;
    if (c_.format == "opus") {
      decoded = DecodeOgg(all);
      decoded_rate = 48000;
    } else {
      decoded = DecodeRaw(SpeechFrames(index), c_.format == "opu", c_.rate, packets);
    }
    out->clear();
    const size_t step = static_cast<size_t>(decoded_rate / c_.rate);
    for (size_t i = 0; i < decoded.size(); i += step) out->push_back(decoded[i]);
    const size_t out_onset = Onset(*out);
    if (out_onset >= out->size()) return false;
    *lag = static_cast<long>(out_onset) - static_cast<long>(onset);
    return true;
  }

  // How far into the host's audio the service's record reaches so far.
  long Covered(int index, const std::vector<int16_t>& pushed, size_t onset) const {
    if (c_.format == "pcm") {
      const std::vector<int16_t> uplink = testing::BytesToPcm(testing::ReadFile(UplinkPath(index)));
      const long start_at = UplinkStart(uplink, pushed);
      return start_at < 0 ? 0 : start_at + static_cast<long>(uplink.size());
    }
    std::vector<int16_t> out;
    long lag = 0;
    size_t packets = 0;
    if (!DecodeUplink(index, onset, &out, &lag, &packets)) return 0;
    return static_cast<long>(out.size()) - lag;
  }

  std::string Logs() {
    std::string text;
    for (const std::string& line : host_.Logs()) text += line + "\n";
    return text;
  }

  static testing::TempDir* dir_;
  static DialogSimPeer* sim_;
  static bool sim_ok_;
  static bool workspace_ok_;
  static std::string workspace_out_;

  RateCase c_;
  E2eHost host_;
  Conversation* conversation_ = nullptr;
};

testing::TempDir* InboundRateTest::dir_ = nullptr;
DialogSimPeer* InboundRateTest::sim_ = nullptr;
bool InboundRateTest::sim_ok_ = false;
bool InboundRateTest::workspace_ok_ = false;
std::string InboundRateTest::workspace_out_;

TEST_P(InboundRateTest, TheServiceGetsTheWholeUtteranceOrConnectRefusesTheRate) {
  const bool pcm = c_.format == "pcm";
  // The service opens a connection's uplink file when it accepts it: this
  // case's is the first not there yet, whatever earlier cases did.
  int index = 0;
  while (Exists(UplinkPath(index))) ++index;
  conversation_ = Conversation::CreateConversation(&E2eHost::OnEvent, &E2eHost::OnLog, &host_);
  ASSERT_NE(conversation_, nullptr);
  const std::string config = Config();
  const int connected = conversation_->Connect(config.c_str());

  if (!pcm && !IsOpusRate(c_.rate)) {
    EXPECT_EQ(connected, kInvalidParameters) << config;
    // One line names the rate and the rates the format takes.
    int naming = 0;
    for (const std::string& line : host_.Logs()) {
      naming += line.find(std::to_string(c_.rate)) != std::string::npos &&
                line.find("8000, 12000, 16000, 24000") != std::string::npos;
    }
    EXPECT_EQ(naming, 1) << Logs();
    conversation_->DestroyConversation();
    delete conversation_;
    conversation_ = nullptr;
    EXPECT_FALSE(Exists(UplinkPath(index))) << "the refused Connect reached the service";
    return;
  }
  ASSERT_EQ(connected, 0) << Logs();
  ASSERT_TRUE(host_.WaitFor(ConvEvent::kConversationStarted));
  const Utterance u = MakeUtterance(c_.rate, c_.duplex);
  std::vector<int16_t> pushed = u.audio;
  if (c_.duplex) {
    ASSERT_TRUE(host_.WaitForDialog(kDialogListening, 0, milliseconds(5000)));
    Stream(u.audio);
    if (HasFatalFailure()) return;
    // A live microphone goes on after the utterance, until the service holds
    // all of the utterance (bounded, while the uplink keeps growing): the
    // uplink's last block and a wait for the service lie behind it.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 30.0f);
    size_t seen = 0;
    auto progress = Clock::now();
    while (Covered(index, pushed, u.onset) < static_cast<long>(u.audio.size()) &&
           Clock::now() - progress < std::chrono::seconds(10)) {
      std::vector<int16_t> more(static_cast<size_t>(c_.rate) / 50);
      for (int16_t& s : more) s = static_cast<int16_t>(noise(rng));
      Stream(more);
      if (HasFatalFailure()) return;
      pushed.insert(pushed.end(), more.begin(), more.end());
      std::this_thread::sleep_for(milliseconds(10));
      if (UplinkBytes(index) > seen) {
        seen = UplinkBytes(index);
        progress = Clock::now();
      }
    }
  } else {
    ASSERT_TRUE(host_.WaitForDialog(kDialogIdle, 0, milliseconds(5000)));
    ASSERT_EQ(conversation_->SetAction(kStartHumanSpeech), 0);
    ASSERT_TRUE(host_.WaitFor(ConvEvent::kSentenceBegin, 1, milliseconds(5000)));
    Stream(u.audio);
    if (HasFatalFailure()) return;
    // The end of speech goes to the service after all the turn's audio.
    ASSERT_EQ(conversation_->SetAction(kStopHumanSpeech), 0);
  }
  conversation_->Disconnect();
  EXPECT_EQ(conversation_->DestroyConversation(), 0);
  delete conversation_;
  conversation_ = nullptr;
  // The service writes the connection's record once it has closed.
  Json::Value record;
  for (int i = 0; i < 500 && record.isNull(); ++i) {
    record = sim_->Connection(index);
    if (record.isNull()) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(record.isNull()) << "no record of the connection";
  ASSERT_EQ(record["index"].asInt(), index);

  // The service was told the rate the audio comes at.
  Json::Value start;
  for (const Json::Value& command : record["commands"]) {
    if (command["name"].asString() != "Start") continue;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = command["text"].asString();
    reader->parse(text.data(), text.data() + text.size(), &start, nullptr);
  }
  EXPECT_EQ(start["payload"]["parameters"]["upstream"]["sample_rate"].asInt(), c_.rate)
      << start.toStyledString();

  const size_t ms = static_cast<size_t>(c_.rate) / 1000;
  if (pcm) {
    const std::vector<int16_t> uplink = testing::BytesToPcm(testing::ReadFile(UplinkPath(index)));
    if (!c_.duplex) {
      EXPECT_TRUE(uplink == u.audio)
          << "uplink " << uplink.size() << " of " << u.audio.size() << " samples";
      return;
    }
    // From the detector's start on, byte for byte, past the utterance's end.
    const long start_at = UplinkStart(uplink, pushed);
    ASSERT_GE(start_at, 0) << "the uplink does not start with the host's audio (" << uplink.size()
                           << " samples)";
    EXPECT_LE(start_at, static_cast<long>(u.onset)) << "the speech's start is missing";
    ASSERT_LE(uplink.size(), pushed.size() - static_cast<size_t>(start_at));
    EXPECT_TRUE(std::equal(uplink.begin(), uplink.end(), pushed.begin() + start_at))
        << "the uplink breaks off the host's audio";
    EXPECT_GE(start_at + static_cast<long>(uplink.size()), static_cast<long>(u.audio.size()))
        << "the end of the utterance is missing";
    return;
  }

  // Opus: decoded, the utterance lasts as long as the input, within one
  // frame (20 ms raw, the Ogg writer's 100 ms).
  const size_t frame = (c_.format == "opus" ? 100 : 20) * ms;
  std::vector<int16_t> out;
  long lag = 0;
  size_t packets = 0;
  ASSERT_TRUE(DecodeUplink(index, u.onset, &out, &lag, &packets))
      << "the uplink does not decode to the tone (" << UplinkBytes(index) << " bytes)";
  if (c_.format != "opus") {
    EXPECT_EQ(packets, SpeechFrames(index).size());
  }
  EXPECT_GT(ToneCorrelation(u.audio, u.onset, out, lag, c_.rate), 0.8);
  // How far into the host's audio the uplink reaches (its length less the
  // lag of its audio behind the host's).
  const long covered = static_cast<long>(out.size()) - lag;
  const long total = static_cast<long>(u.audio.size());
  if (c_.duplex) {
    EXPECT_GE(covered, total) << "the end of the utterance is missing";
    EXPECT_LE(out.size(), pushed.size() + frame);
  } else if (c_.format == "opus") {
    // The turn's end pads the last partial block and ends the stream there:
    // nothing missing, nothing added.
    EXPECT_GE(covered + static_cast<long>(2 * ms), total)
        << "the end of the utterance is missing: " << covered << " of " << total;
    EXPECT_LE(covered, total + static_cast<long>(2 * ms));
  } else {
    // One packet per 20 ms, the last partial one padded.
    EXPECT_GE(out.size(), u.audio.size()) << "the end of the utterance is missing";
    EXPECT_LE(out.size(), u.audio.size() + frame);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, InboundRateTest,
    ::testing::Combine(::testing::Values(8000, 16000, 22050, 24000, 32000, 44100, 48000),
                       ::testing::Values("pcm", "opu", "raw-opus", "opus"), ::testing::Bool()),
    CaseName);

}  // namespace
}  // namespace redezur
