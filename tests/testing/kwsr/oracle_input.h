#ifndef REDEZUR_TESTS_TESTING_KWSR_ORACLE_INPUT_H
#define REDEZUR_TESTS_TESTING_KWSR_ORACLE_INPUT_H

// Input for the oracle keyword models (tests/data/common/engine_core/kwsr/
// oracle, made by make_oracle.py): frames that light chosen pdfs, as
// one-hot feature frames or as tones.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace deradudo {
namespace testing {

constexpr int32_t kOraclePdfs = 12;
constexpr int32_t kOracleSampleRate = 16000;
constexpr int32_t kOracleSamplesPerFrame = 160;  // 10 ms
constexpr double kOracleToneAmplitude = 6000.0;

inline std::string OracleDir(const std::string& set) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/kwsr/oracle/" + set;
}

inline std::string OraclePack(const std::string& set) { return OracleDir(set) + ".pack"; }

// Pdfs lit in each frame.
using PdfFrames = std::vector<std::vector<int32_t>>;

// A script of space-separated items: "sil:N" is N frames of silence (its
// three pdfs lit together); a word of the oracle lexicon ("ba", "cab",
// "ab") or a phone ("a", "b", "c") is each of its HMM states in turn for
// frames_per_state frames.
inline PdfFrames OracleScript(const std::string& script, int32_t frames_per_state = 3) {
  static const std::map<std::string, std::vector<int32_t>> kWords = {
      {"ba", {3, 2}}, {"cab", {4, 2, 3}}, {"ab", {2, 3}}, {"a", {2}}, {"b", {3}}, {"c", {4}}};
  PdfFrames frames;
  std::istringstream items(script);
  std::string item;
  while (items >> item) {
    if (item.compare(0, 4, "sil:") == 0) {
      const int32_t n = std::stoi(item.substr(4));
      for (int32_t i = 0; i < n; ++i) frames.push_back({0, 1, 2});
      continue;
    }
    for (int32_t phone : kWords.at(item)) {
      for (int32_t state = 0; state < 3; ++state) {
        for (int32_t i = 0; i < frames_per_state; ++i) {
          frames.push_back({(phone - 1) * 3 + state});
        }
      }
    }
  }
  return frames;
}

// kOraclePdfs floats a frame: 1 at each lit pdf, 0 elsewhere.
inline std::vector<float> OracleFeatures(const PdfFrames& frames) {
  std::vector<float> out(frames.size() * kOraclePdfs, 0.0f);
  for (size_t t = 0; t < frames.size(); ++t) {
    for (int32_t p : frames[t]) out[t * kOraclePdfs + static_cast<size_t>(p)] = 1.0f;
  }
  return out;
}

// The centre frequency of each pdf's filter-bank bin, from tones.txt.
inline std::vector<double> OracleTones() {
  std::ifstream in(OracleDir("tones.txt"));
  std::vector<double> tones(kOraclePdfs, 0.0);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int32_t pdf = -1;
    double hz = 0.0;
    if (fields >> pdf >> hz && pdf >= 0 && pdf < kOraclePdfs) tones[static_cast<size_t>(pdf)] = hz;
  }
  return tones;
}

// 16-kHz PCM, 10 ms a frame, each frame the sum of its lit pdfs' tones. A
// tone fades in and out over kOracleRampSamples where it starts and stops,
// so that switching tones does not splash energy over every bin.
constexpr int32_t kOracleRampSamples = 40;

inline std::vector<int16_t> OracleAudio(const PdfFrames& frames) {
  const std::vector<double> tones = OracleTones();
  std::vector<int16_t> out;
  out.reserve(frames.size() * kOracleSamplesPerFrame);
  auto lit_at = [&](size_t t, int32_t p) {
    if (t >= frames.size()) return false;
    for (int32_t q : frames[t]) {
      if (q == p) return true;
    }
    return false;
  };
  int64_t n = 0;
  for (size_t t = 0; t < frames.size(); ++t) {
    for (int32_t i = 0; i < kOracleSamplesPerFrame; ++i, ++n) {
      double v = 0.0;
      for (int32_t p : frames[t]) {
        double gain = 1.0;
        const bool starts = t == 0 || !lit_at(t - 1, p);
        const bool stops = !lit_at(t + 1, p);
        if (starts && i < kOracleRampSamples) {
          gain = 0.5 - 0.5 * std::cos(M_PI * i / kOracleRampSamples);
        }
        const int32_t left = kOracleSamplesPerFrame - 1 - i;
        if (stops && left < kOracleRampSamples) {
          gain = std::min(gain, 0.5 - 0.5 * std::cos(M_PI * left / kOracleRampSamples));
        }
        v += gain * kOracleToneAmplitude *
             std::sin(2.0 * M_PI * tones[static_cast<size_t>(p)] * static_cast<double>(n) /
                      kOracleSampleRate);
      }
      out.push_back(static_cast<int16_t>(std::lround(v)));
    }
  }
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_TESTING_KWSR_ORACLE_INPUT_H
