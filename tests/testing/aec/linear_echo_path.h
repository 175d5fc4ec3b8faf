/*
 * Runs microphone and reference audio through the echo-cancelling stages one 160-sample block at a
 * time. The constructor creates the stages and wires them up once: they pass spectra on through
 * shared matrix rows, so Process only calls them in order and each finds its input already in
 * place. The delay estimator and the filters adapt as they go, so blocks must be fed in sequence.
 * ok() has to be true before Process or Run is called, and Run is the loop over Process for whole
 * signals.
 */
#ifndef REDEZUR_TESTS_TESTING_AEC_LINEAR_ECHO_PATH_H
#define REDEZUR_TESTS_TESTING_AEC_LINEAR_ECHO_PATH_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aec/common/fe_codes.h"
#include "aec/common/fe_stage.h"
#include "aec/common/spectral_arrays.h"
#include "aec/common/wola_bank.h"
#include "aec/delay/tde.h"
#include "aec/filter/aec_stage.h"
#include "aec/postfilter/pf_stage.h"

namespace redezur {
namespace testing {

// The linear part of the echo-cancelling chain on 160-sample blocks: delay
// estimation and alignment, WOLA analysis, adaptive filter, post-filter,
// WOLA synthesis, with the chain's settings. Output trails input by 320
// samples (one hop in the banks, one block in the filter).
class LinearEchoPath {
 public:
  static constexpr int kBlock = 160;
  static constexpr int kLatency = 320;
  // The order is the order in which Process times the stages. kStages counts them, so it is the
  // length a stage_ns array needs.
  enum Stage { kTde, kAnalysis, kFilter, kPostFilter, kSynthesis, kStages };

  explicit LinearEchoPath(int32_t tail = 4800, float mode = 101.0f, bool post_filter = true)
      : post_filter_(post_filter) {
    // Each step runs only while ok_ holds, so after the first failure the later handles stay null.
    ok_ = tde_create(1, 1, kBlock, 0, tail, &tde_) == kFeOk;
    // The size is divided by 4 to count floats, and the extra one covers a remainder: 1001 bytes
    // give 251 floats. The estimator receives a raw pointer into work_, which a later resize could
    // invalidate.
    work_.resize(tde_ == nullptr ? 0 : static_cast<size_t>(tde_work_size(tde_)) / 4 + 1);
    if (ok_) tde_set_work(tde_, work_.data());
    ok_ = ok_ && wola_analysis_create(2, kWolaHop160, &analysis_) == kFeOk;
    ok_ = ok_ && wola_synthesis_create(2, kWolaHop160, &synthesis_) == kFeOk;
    aec_config ac{1, 1, 160, 1, mode, 0.0f, 0.0f};
    ok_ = ok_ && aec_create(&ac, &aec_) == kFeOk;
    pf_config pc{1, 1, 160, 2, 0.2f};
    ok_ = ok_ && pf_create(&pc, &pf_) == kFeOk;
    // The matrices created with true are the ones whose row pointers are set below to rows of
    // other matrices. A spectra_ row has 2 * kBlock floats because it is also read as kBlock
    // complex bins.
    ok_ = ok_ && float_matrix_create(2, kBlock, false, &in_) == kFeOk &&
          float_matrix_create(2, kBlock, false, &out_) == kFeOk &&
          float_matrix_create(2, 2 * kBlock, false, &spectra_) == kFeOk &&
          float_matrix_create(2, 2 * kBlock, true, &synth_in_) == kFeOk &&
          complex_matrix_create(1, kBlock, true, &mic_spec_) == kFeOk &&
          complex_matrix_create(1, kBlock, true, &ref_spec_) == kFeOk &&
          complex_matrix_create(1, kBlock, false, &e_spec_) == kFeOk &&
          complex_matrix_create(1, kBlock, false, &aux_spec_) == kFeOk;
    if (!ok_) return;
    // The analysis writes spectra_, and these rows let the filters read the same memory as
    // microphone and reference spectra without a copy.
    mic_spec_->row[0] = spectra_->row[0];
    ref_spec_->row[0] = spectra_->row[1];
    // Synthesis reads e_spec_ whether or not the post-filter ran, so turning that stage off needs
    // no other wiring.
    synth_in_->row[0] = e_spec_->row[0];
    synth_in_->row[1] = spectra_->row[1];
    aec_table_[0] = mic_spec_;
    aec_table_[1] = ref_spec_;
    aec_table_[2] = e_spec_;
    aec_table_[3] = aux_spec_;
    // The order differs from aec_table_: here e_spec_ comes second and the reference third.
    pf_table_[0] = mic_spec_;
    pf_table_[1] = e_spec_;
    pf_table_[2] = ref_spec_;
    pf_table_[3] = aux_spec_;
  }

  // Also runs after a constructor that gave up half way, so the free functions must accept handles
  // that are still null.
  ~LinearEchoPath() {
    tde_free(tde_);
    wola_analysis_free(analysis_);
    wola_synthesis_free(synthesis_);
    aec_free(aec_.state);
    pf_free(pf_.state);
    float_matrix_free(in_);
    float_matrix_free(out_);
    float_matrix_free(spectra_);
    float_matrix_free(synth_in_);
    complex_matrix_free(mic_spec_);
    complex_matrix_free(ref_spec_);
    complex_matrix_free(e_spec_);
    complex_matrix_free(aux_spec_);
  }

  // A copy would free the same handles a second time.
  LinearEchoPath(const LinearEchoPath&) = delete;
  LinearEchoPath& operator=(const LinearEchoPath&) = delete;

  bool ok() const { return ok_; }
  const tde* estimator() const { return tde_; }
  tde* mutable_estimator() { return tde_; }

  // One block; when stage_ns is given, the nanoseconds of each stage.
  void Process(const int16_t* mic, const int16_t* ref, int16_t* out, int64_t* stage_ns = nullptr) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    // Stores the time since the previous mark and restarts from there, so the entries follow on
    // without gaps.
    auto mark = [&](Stage s) {
      if (stage_ns == nullptr) return;
      auto t1 = Clock::now();
      stage_ns[s] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      t0 = t1;
    };
    // Microphone samples fill 0..159 and reference samples 160..319; the estimator works on this
    // buffer, and the loop below reads both signals back from it.
    std::memcpy(work16_, mic, sizeof(int16_t) * kBlock);
    std::memcpy(work16_ + kBlock, ref, sizeof(int16_t) * kBlock);
    tde_process(tde_, work16_);
    mark(kTde);
    for (int i = 0; i < kBlock; ++i) {
      in_->row[0][i] = Clamp(work16_[i] / 32768.0f);
      in_->row[1][i] = Clamp(work16_[kBlock + i] / 32768.0f);
    }
    wola_analysis_process(analysis_, in_, spectra_);
    mark(kAnalysis);
    aec_process(aec_.state, aec_table_);
    mark(kFilter);
    if (post_filter_) pf_process(pf_.state, pf_table_);
    // Marked even when the post-filter is off, so its entry is still written.
    mark(kPostFilter);
    wola_synthesis_process(synthesis_, synth_in_, out_);
    mark(kSynthesis);
    for (int i = 0; i < kBlock; ++i) out[i] = ToS16(out_->row[0][i]);
  }

  // Whole signals, block by block (a trailing part block is dropped).
  std::vector<int16_t> Run(const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                           std::vector<int>* lags = nullptr) {
    std::vector<int16_t> out(mic.size(), 0);
    // With 500 samples in each signal, blocks start at 0, 160 and 320; the last 20 output samples
    // keep their zero.
    for (size_t b = 0; b + kBlock <= mic.size() && b + kBlock <= ref.size(); b += kBlock) {
      Process(&mic[b], &ref[b], &out[b]);
      if (lags != nullptr) lags->push_back(tde_delay(tde_));
    }
    return out;
  }

 private:
  static float Clamp(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }
  // Rounds to the nearest integer, halves upward. The limits come before the cast because a float
  // outside the 16-bit range has no defined conversion: 1.0 scales to 32768 and returns 32767.
  static int16_t ToS16(float x) {
    float v = x * 32768.0f;
    if (v < -32767.5f) return -32768;
    if (v > 32766.5f) return 32767;
    return static_cast<int16_t>(std::floor(v + 0.5f));
  }

  bool ok_ = false;
  bool post_filter_;
  tde* tde_ = nullptr;
  std::vector<float> work_;
  wola_analysis* analysis_ = nullptr;
  wola_synthesis* synthesis_ = nullptr;
  fe_stage aec_{};
  fe_stage pf_{};
  float_matrix* in_ = nullptr;
  float_matrix* out_ = nullptr;
  float_matrix* spectra_ = nullptr;
  float_matrix* synth_in_ = nullptr;
  complex_matrix* mic_spec_ = nullptr;
  complex_matrix* ref_spec_ = nullptr;
  complex_matrix* e_spec_ = nullptr;
  complex_matrix* aux_spec_ = nullptr;
  complex_matrix* aec_table_[4] = {};
  complex_matrix* pf_table_[4] = {};
  int16_t work16_[2 * kBlock] = {};
};

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_AEC_LINEAR_ECHO_PATH_H
