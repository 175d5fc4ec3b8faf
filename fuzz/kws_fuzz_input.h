// What the keyword-recognizer targets push through what they load: the
// one-hot feature rows of the oracle sets (12 pdfs; silence lights 0-2, the
// phones a, b, c light 3-5, 6-8, 9-11 state by state) for the pass-through
// front end, and a tone for the feature pipeline. Each says "sil ba sil".
#ifndef REDEZUR_FUZZ_KWS_FUZZ_INPUT_H
#define REDEZUR_FUZZ_KWS_FUZZ_INPUT_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace kws_fuzz {

constexpr int32_t kPdfs = 12;
constexpr int32_t kFloatRows = 3;  // the pass-through front end's float rows
constexpr int32_t kPcm = 1;        // the pipeline's 16-bit samples

inline const std::vector<float>& OneHotRows() {
  static const std::vector<float> rows = [] {
    std::vector<std::vector<int32_t>> lit;
    for (int i = 0; i < 10; ++i) lit.push_back({0, 1, 2});
    for (int32_t pdf : {6, 7, 8, 3, 4, 5}) {
      for (int i = 0; i < 3; ++i) lit.push_back({pdf});
    }
    for (int i = 0; i < 10; ++i) lit.push_back({0, 1, 2});
    std::vector<float> out(lit.size() * kPdfs, 0.0f);
    for (size_t t = 0; t < lit.size(); ++t) {
      for (int32_t p : lit[t]) out[t * kPdfs + static_cast<size_t>(p)] = 1.0f;
    }
    return out;
  }();
  return rows;
}

// Half a second at 16 kHz, two tones one after the other.
inline const std::vector<int16_t>& Tone() {
  static const std::vector<int16_t> tone = [] {
    std::vector<int16_t> v(8000);
    for (size_t i = 0; i < v.size(); ++i) {
      const double hz = i < 4000 ? 700.0 : 2300.0;
      v[i] = static_cast<int16_t>(6000.0 *
                                  std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
    }
    return v;
  }();
  return tone;
}

}  // namespace kws_fuzz

#endif  // REDEZUR_FUZZ_KWS_FUZZ_INPUT_H
