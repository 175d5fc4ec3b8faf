#ifndef REDEZUR_AUDIO_CODEC_PCM_END_PADDER_H
#define REDEZUR_AUDIO_CODEC_PCM_END_PADDER_H

#include <cstdint>
#include <vector>

namespace redezur {

// The input path of the Ogg Opus writers: reads 16-bit little-endian PCM
// from a call buffer as floats, and on the first short read of a stream
// extends the audio by linear prediction (or zeros) so the encoder's
// look-ahead is covered at the end.
class PcmEndPadder {
 public:
  // Sets the channel count and the padding budget (extra samples per
  // channel the padder may add over the stream's life).
  void Open(int channels, int padding_budget);
  void Close();
  // A new stream of the same writer: its own padding budget and
  // prediction; the count of samples read goes on.
  void NewStream(int padding_budget);

  // The bytes the next reads consume. The buffer is not copied.
  void SetInput(const unsigned char* data, int bytes);
  int RemainingBytes() const { return in_bytes_ - in_pos_; }

  // Reads up to `frames` samples per channel into out (interleaved); returns
  // the samples per channel delivered, padding included.
  int Read(float* out, int frames);

  // Hands out up to `frames` of the remaining padding alone (zeros when no
  // prediction was prepared); used to cover the look-ahead when a stream is
  // finished on a whole frame.
  int ReadPadding(float* out, int frames);
  int budget() const { return budget_; }

  // Real samples per channel read since Open.
  int64_t total_samples() const { return total_samples_; }

 private:
  int ReadRaw(float* out, int frames);
  void PrepareExtra(const float* just_read, int frames);

  int channels_ = 1;
  int budget_ = 0;
  int64_t total_samples_ = 0;
  const unsigned char* in_ = nullptr;
  int in_bytes_ = 0;
  int in_pos_ = 0;
  bool extra_ready_ = false;
  std::vector<float> extra_;  // interleaved, budget samples per channel at preparation
  int extra_pos_ = 0;         // samples per channel already handed out
};

// Order-32 linear prediction of a signal (autocorrelation with
// Levinson-Durbin recursion, slightly damped); exposed for tests.
void LpcFromData(const float* data, int n, int stride, float* lpc, int order);
void LpcPredict(const float* lpc, const float* prime, int order, float* out, int n, int stride);

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_PCM_END_PADDER_H
