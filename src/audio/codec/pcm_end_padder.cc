/*
 * Turns a call buffer of 16-bit PCM into interleaved floats and fills the gap after the last real
 * sample. Read converts what is there and, when it gets some but not all of the frames asked for,
 * tops them up from extra_, which PrepareExtra computes once per stream through LpcFromData and
 * LpcPredict. ReadPadding hands out what is left. Both draw on the same budget_ and extra_pos_, so
 * together they stay within the budget given to Open or NewStream.
 */
#include "audio/codec/pcm_end_padder.h"

#include <algorithm>
#include <cstring>

namespace redezur {

namespace {
constexpr int kLpcOrder = 32;
// Fewer samples than this give too short a history for prediction.
constexpr int kMinSamplesForLpc = 64;
}  // namespace

void LpcFromData(const float* data, int n, int stride, float* lpc_out, int order) {
  std::vector<double> aut(static_cast<size_t>(order) + 1, 0.0);
  std::vector<double> lpc(static_cast<size_t>(order), 0.0);
  for (int j = 0; j <= order; ++j) {
    double d = 0;
    for (int i = j; i < n; ++i) d += static_cast<double>(data[i * stride]) * data[(i - j) * stride];
    aut[j] = d;
  }
  double error = aut[0] * 1.0000000001;
  // Silence gives aut[0] = 0, so error is below the 1e-10 floor at once and the coefficients stay
  // zero; without the floor r would be 0 / 0.
  const double epsilon = 1e-9 * aut[0] + 1e-10;
  for (int i = 0; i < order; ++i) {
    if (error < epsilon) break;  // the remaining coefficients stay zero
    double r = -aut[i + 1];
    for (int j = 0; j < i; ++j) r -= lpc[j] * aut[i - j];
    r /= error;
    lpc[i] = r;
    int j = 0;
    for (; j < i / 2; ++j) {
      const double tmp = lpc[j];
      lpc[j] += r * lpc[i - 1 - j];
      lpc[i - 1 - j] += r * tmp;
    }
    // For odd i the loop leaves a middle coefficient that pairs with itself: at i = 3 it updates 0
    // with 2, then this line updates 1.
    if (i & 1) lpc[j] += lpc[j] * r;
    error *= 1.0 - r * r;
  }
  double damp = 0.99;
  for (int j = 0; j < order; ++j) {
    lpc_out[j] = static_cast<float>(lpc[j] * damp);
    damp *= 0.99;
  }
}

void LpcPredict(const float* lpc, const float* prime, int order, float* out, int n, int stride) {
  std::vector<float> work(static_cast<size_t>(order) + n, 0.0f);
  for (int i = 0; i < order; ++i) work[i] = prime ? prime[i * stride] : 0.0f;
  for (int i = 0; i < n; ++i) {
    float y = 0;
    int o = i;
    int p = order;
    // work holds the history samples followed by the output so far; lpc[0] weighs the newest
    // sample and the last coefficient the oldest, so each prediction feeds the next.
    for (int j = 0; j < order; ++j) y -= work[o++] * lpc[--p];
    out[i * stride] = work[o] = y;
  }
}

void PcmEndPadder::Open(int channels, int padding_budget) {
  channels_ = channels < 1 ? 1 : channels;
  budget_ = std::max(0, padding_budget);
  total_samples_ = 0;
  in_ = nullptr;
  in_bytes_ = in_pos_ = 0;
  extra_ready_ = false;
  extra_.clear();
  extra_pos_ = 0;
}

void PcmEndPadder::NewStream(int padding_budget) {
  budget_ = std::max(0, padding_budget);
  extra_ready_ = false;
  extra_.clear();
  extra_pos_ = 0;
}

void PcmEndPadder::Close() {
  in_ = nullptr;
  in_bytes_ = in_pos_ = 0;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<float>().swap(extra_);
}

void PcmEndPadder::SetInput(const unsigned char* data, int bytes) {
  in_ = data;
  in_bytes_ = data ? std::max(0, bytes) : 0;
  in_pos_ = 0;
}

int PcmEndPadder::ReadRaw(float* out, int frames) {
  const int frame_bytes = 2 * channels_;
  // Whole frames only: a trailing partial frame stays unread and still counts in RemainingBytes.
  const int avail = (in_bytes_ - in_pos_) / frame_bytes;
  const int n = std::min(frames, avail);
  const unsigned char* p = in_ + in_pos_;
  for (int i = 0; i < n * channels_; ++i) {
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i]) |
                                           (static_cast<uint16_t>(p[2 * i + 1]) << 8));
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  in_pos_ += n * frame_bytes;
  return n;
}

void PcmEndPadder::PrepareExtra(const float* just_read, int frames) {
  extra_ready_ = true;
  extra_.assign(static_cast<size_t>(budget_) * channels_, 0.0f);
  extra_pos_ = 0;
  if (frames <= kMinSamplesForLpc || budget_ == 0) return;
  float lpc[kLpcOrder];
  for (int c = 0; c < channels_; ++c) {
    LpcFromData(just_read + c, frames, channels_, lpc, kLpcOrder);
    LpcPredict(lpc, just_read + c + (frames - kLpcOrder) * channels_, kLpcOrder, extra_.data() + c,
               budget_, channels_);
  }
}

int PcmEndPadder::Read(float* out, int frames) {
  const int n = ReadRaw(out, frames);
  total_samples_ += n;
  // Asked for 960 with 700 left and a budget of 312, Read adds 260 and leaves 52 for ReadPadding;
  // a read that finds no samples adds none.
  if (n < 1 || n >= frames || budget_ <= 0) return n;
  if (!extra_ready_) PrepareExtra(out, n);
  const int left = static_cast<int>(extra_.size()) / channels_ - extra_pos_;
  const int add = std::min({frames - n, budget_, left});
  if (add <= 0) return n;
  std::memcpy(out + n * channels_, extra_.data() + static_cast<size_t>(extra_pos_) * channels_,
              sizeof(float) * add * channels_);
  extra_pos_ += add;
  budget_ -= add;
  return n + add;
}

int PcmEndPadder::ReadPadding(float* out, int frames) {
  if (budget_ <= 0 || frames < 1) return 0;
  // Zero frames takes the silent branch, so out is not read before it has been filled.
  if (!extra_ready_) PrepareExtra(out, 0);
  const int left = static_cast<int>(extra_.size()) / channels_ - extra_pos_;
  const int add = std::min({frames, budget_, left});
  if (add <= 0) return 0;
  std::memcpy(out, extra_.data() + static_cast<size_t>(extra_pos_) * channels_,
              sizeof(float) * add * channels_);
  extra_pos_ += add;
  budget_ -= add;
  return add;
}

}  // namespace redezur
