/*
 * Turns log mel frames into cepstra with a matrix built once in Init. ProcessFrames gathers the
 * whole queue into batch_, multiplies it in one go, scales each result by the lifter and hands the
 * columns on. The energy flag, cepstra count and lifter shape what Init builds, so they must be
 * set before it runs.
 */
#include "common/engine_core/fe/filterbank2mfcc.h"

#include <cmath>

#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

Filterbank2Mfcc::Filterbank2Mfcc(OptionsItf* opts, const std::string& name)
    : FrontendComponentInterface(name) {
  opts->RegisterInt32(name + "::num-ceps", &num_ceps_,
                      "Number of cepstra in MFCC computation (including C0)");
  opts->RegisterFloat(name + "::cepstral-lifter", &cepstral_lifter_,
                      "Constant that controls scaling of MFCCs");
}

Filterbank2Mfcc::~Filterbank2Mfcc() = default;

void Filterbank2Mfcc::Init() {
  FrontendComponentInterface::Init();
  const int32_t d = input_dim_;
  const int32_t k = num_ceps_;
  // With the energy flag the last input value is not a mel value, so the DCT covers one row less.
  const int32_t n = energy_flag_ ? d - 1 : d;
  if (k < 1 || k > n) {
    DERADUDO_KALDI_ERR("num-ceps " << k << " must lie in [1, " << n
                                   << "], the number of mel values");
  }
  output_dim_ = k;
  output_.Resize(static_cast<uint64_t>(k), kRingFrames);
  transform_.Resize(static_cast<uint64_t>(d), static_cast<uint64_t>(k));
  // The zeros matter with the energy flag: row n stays 0 in the other columns, so the energy does
  // not leak into the cepstra.
  transform_.Fill(0.0f);
  const float norm0 = std::sqrt(1.0f / static_cast<float>(n));
  const float norm = std::sqrt(2.0f / static_cast<float>(n));
  for (int32_t c = 0; c < k; ++c) {
    if (energy_flag_ && c == 0) {
      // A lone 1 in the energy row copies that value to output 0.
      transform_.At(static_cast<uint64_t>(n), 0) = 1.0f;
      continue;
    }
    for (int32_t j = 0; j < n; ++j) {
      // Column c holds the cosine weights of cepstrum c. The two norms make the columns
      // orthonormal; for n = 4 they are 0.5 for c = 0 and about 0.707 for the rest.
      const float v =
          c == 0
              ? norm0
              : norm * static_cast<float>(std::cos(M_PI * c * (j + 0.5) / static_cast<double>(n)));
      transform_.At(static_cast<uint64_t>(j), static_cast<uint64_t>(c)) = v;
    }
  }
  lifter_coeffs_.clear();
  // A lifter of 0 means no scaling and would divide by 0 below. With 22, coefficient 0 is 1, so C0
  // or the energy is unchanged, and coefficient 11 is 1 + 11 * sin(pi/2) = 12.
  if (cepstral_lifter_ != 0.0f) {
    for (int32_t i = 0; i < k; ++i) {
      lifter_coeffs_.push_back(1.0f + 0.5f * cepstral_lifter_ *
                                          static_cast<float>(std::sin(
                                              M_PI * i / static_cast<double>(cepstral_lifter_))));
    }
  }
  batch_.Resize(static_cast<uint64_t>(d), kRingFrames);
}

bool Filterbank2Mfcc::ProcessFrames() {
  if (!HasRing()) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  const uint64_t a = ring.RingCount();
  if (a == 0) return true;
  ring.CopyRingColumns(a, batch_);
  output_.Resize(static_cast<uint64_t>(output_dim_), a);
  xnnFloatGemm(output_, transform_, batch_, 0.0f);
  if (cepstral_lifter_ != 0.0f) {
    if (lifter_coeffs_.size() != output_.Rows()) {
      DERADUDO_LOG("Error") << "lifter_coeffs length mismatch";
    } else {
      for (uint64_t f = 0; f < a; ++f) {
        float* col = output_.Col(f);
        for (size_t i = 0; i < lifter_coeffs_.size(); ++i) col[i] *= lifter_coeffs_[i];
      }
    }
  }
  // Each accepted column pops one input frame, keeping both in step. If 10 are queued and the
  // successors take 4, the other 6 stay and are transformed again on the next call.
  for (uint64_t f = 0; f < a; ++f) {
    if (!PushToSuccessors(output_.Col(f))) return false;
    ring.PopColumn();
  }
  return true;
}

}  // namespace deradudo
