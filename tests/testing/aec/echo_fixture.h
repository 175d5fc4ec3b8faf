#ifndef REDEZUR_TESTS_TESTING_AEC_ECHO_FIXTURE_H
#define REDEZUR_TESTS_TESTING_AEC_ECHO_FIXTURE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace testing {

// Far-end speech, its echo and a microphone with near-end speech, made with
// espeak-ng and sox at 16000 Hz. The echo is the far end through a small room
// impulse response, 30 ms late and 6 dB down; the near end talks from
// near_start_s on.
struct EchoFixture {
  static constexpr int kRate = 16000;
  static constexpr int kEchoDelay = 480;  // 30 ms
  std::vector<int16_t> far;
  std::vector<int16_t> echo;
  std::vector<int16_t> near;  // padded to the far end's length
  std::vector<int16_t> mic;   // echo + near
  int near_start = 0;         // samples
  std::string error;          // empty when made
};

inline std::vector<int16_t> ReadS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                  (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return pcm;
}

// Direct path plus an exponentially decaying diffuse tail (about 8 ms), fixed
// seed: a small room as a sox FIR. sox centres a FIR (it delays by half its
// length and takes that back), so zeros in front keep the direct path at 0.
inline std::string WriteRoomFir(const std::string& path) {
  constexpr int kTail = 128;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::ostringstream text;
  for (int i = 1; i < kTail; ++i) text << "0\n";
  text << "1.0\n";
  for (int i = 1; i < kTail; ++i) text << 0.25 * std::exp(-i / 30.0) * noise(rng) << "\n";
  std::ofstream(path) << text.str();
  return path;
}

inline bool Sox(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {"sox", "-V1", "-D"};  // -D: no dither, same fixture each run
  argv.insert(argv.end(), args.begin(), args.end());
  if (RunCommand(argv) == 0) return true;
  *error = "sox failed: " + args.back();
  return false;
}

// `echo_delay_s` replaces the 30 ms of the default echo path.
inline EchoFixture MakeEchoFixture(const TempDir& dir, double near_start_s = 8.0,
                                   double echo_delay_s = 0.030) {
  EchoFixture f;
  if (!HaveProgram("espeak-ng") || !HaveProgram("sox")) {
    f.error = "espeak-ng or sox missing";
    return f;
  }
  const std::string far_text =
      "The quarterly report shows steady growth in every region. Our team finished the "
      "migration two weeks ahead of schedule, and the new storage system handles twice the "
      "load. Next month we will review the budget, hire three engineers, and plan the move "
      "to the larger office downtown. Please send your questions before Friday.";
  const std::string near_text =
      "Sorry to interrupt, could you repeat the part about the budget? I think the numbers "
      "for the second region were different in last week's draft.";
  auto to_raw = [&](const std::string& wav, const std::string& out, std::string extra) {
    std::vector<std::string> args = {wav,  "-t", "raw", "-e", "signed", "-b",
                                     "16", "-c", "1",   "-r", "16000",  out};
    std::istringstream in(extra);
    for (std::string w; in >> w;) args.push_back(w);
    return Sox(args, &f.error);
  };
  if (RunCommand({"espeak-ng", "-v", "en-us", "-s", "150", "-w", dir.File("far.wav"), far_text}) !=
          0 ||
      RunCommand({"espeak-ng", "-v", "en-gb+f3", "-s", "160", "-w", dir.File("near.wav"),
                  near_text}) != 0) {
    f.error = "espeak-ng failed";
    return f;
  }
  if (!to_raw(dir.File("far.wav"), dir.File("far.raw"), "")) return f;
  f.far = ReadS16(dir.File("far.raw"));
  const size_t n = f.far.size();
  WriteRoomFir(dir.File("room.txt"));
  // Room, then 30 ms of delay and -6 dB, cut back to the far end's length.
  if (!Sox({"-t",
            "raw",
            "-e",
            "signed",
            "-b",
            "16",
            "-c",
            "1",
            "-r",
            "16000",
            dir.File("far.raw"),
            "-t",
            "raw",
            "-e",
            "signed",
            "-b",
            "16",
            "-c",
            "1",
            dir.File("echo.raw"),
            "fir",
            dir.File("room.txt"),
            "delay",
            std::to_string(echo_delay_s),
            "vol",
            "-6dB",
            "trim",
            "0s",
            std::to_string(n) + "s"},
           &f.error)) {
    return f;
  }
  f.echo = ReadS16(dir.File("echo.raw"));
  f.near_start = static_cast<int>(near_start_s * EchoFixture::kRate);
  if (!to_raw(dir.File("near.wav"), dir.File("near.raw"),
              "vol -3dB pad " + std::to_string(near_start_s))) {
    return f;
  }
  f.near = ReadS16(dir.File("near.raw"));
  f.near.resize(n, 0);
  f.echo.resize(n, 0);
  f.mic.resize(n);
  for (size_t i = 0; i < n; ++i) {
    int v = f.echo[i] + f.near[i];
    f.mic[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  return f;
}

// 10 log10 of the energy ratio of a to b over [begin, end), b read `lag`
// samples later than a.
inline double EnergyRatioDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                            size_t begin, size_t end, size_t lag) {
  double ea = 1e-9, eb = 1e-9;
  for (size_t i = begin; i < end && i + lag < b.size(); ++i) {
    ea += static_cast<double>(a[i]) * a[i];
    eb += static_cast<double>(b[i + lag]) * b[i + lag];
  }
  return 10.0 * std::log10(ea / eb);
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_AEC_ECHO_FIXTURE_H
