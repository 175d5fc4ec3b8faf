/*
 * Gathers queued input frames into chunks for a pitch tracker and passes each finished feature
 * frame on to the successors. Samples move from the input ring through chunk_ into feature_, and
 * processor_, which reads from feature_, hands back frames by index. emitted_ counts the frames
 * delivered so far, so delivery can stop at a refusal and resume later. Init has to run before
 * frames can be processed, and InputFinished flushes the rest and starts a new tracker.
 */
#include "common/engine_core/fe/waveform2pitch.h"

#include <algorithm>
#include <cstring>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/fe/resample_filter.h"

namespace deradudo {

Waveform2Pitch::Waveform2Pitch(OptionsItf* opts, const std::string& name)
    : FrontendComponentInterface(name) {
  track_opts_.Register(name, opts);
  process_opts_.Register(name, opts);
}

// processor_ was built on the raw pointer to feature_, so it goes first, here and in NewUtterance.
Waveform2Pitch::~Waveform2Pitch() {
  processor_.reset();
  feature_.reset();
}

void Waveform2Pitch::NewUtterance() {
  processor_.reset();
  feature_.reset();
  // Checked after both objects are dropped, so a failure leaves no tracker behind and
  // ProcessFrames then returns false.
  if (track_opts_.simulate_first_pass_online && track_opts_.frames_per_chunk < 1) {
    RaiseCheckFailure();
  }
  feature_ = std::make_unique<OnlinePitchFeature>(track_opts_);
  processor_ = std::make_unique<OnlineProcessPitch>(process_opts_, feature_.get(), noise_);
  emitted_ = 0;
}

void Waveform2Pitch::Init() {
  FrontendComponentInterface::Init();
  NewUtterance();
  // Dim() needs the processor, so NewUtterance has to come first.
  output_dim_ = processor_->Dim();
  output_.Resize(static_cast<uint64_t>(output_dim_), 1);
  frame_.assign(static_cast<size_t>(output_dim_), 0.0f);
  if (input_dim_ == 0) DERADUDO_LOG_FROM("Error", "Init") << "input dimension not set";
  // A chunk is gathered from the input ring, so it holds 1 .. 128 frames;
  // the default 0 means one frame per step.
  frames_per_chunk_ = std::min<int32_t>(std::max<int32_t>(track_opts_.frames_per_chunk, 1),
                                        static_cast<int32_t>(kRingFrames));
  samples_per_shift_ =
      static_cast<int32_t>(track_opts_.samp_freq * (track_opts_.frame_shift_ms * 0.001));
  samples_per_chunk_ = static_cast<int32_t>(track_opts_.samp_freq * frames_per_chunk_ *
                                            (track_opts_.frame_shift_ms * 0.001));
  chunk_.reserve(static_cast<size_t>(frames_per_chunk_) * static_cast<size_t>(input_dim_));
}

FrontendComponentInterface* Waveform2Pitch::Reset() {
  FrontendComponentInterface::Reset();
  // Before Init there is no tracker to replace, and Reset does not create one.
  if (feature_ != nullptr) NewUtterance();
  return this;
}

// Resumes at emitted_, which moves only after a successful push. With 5 frames ready and emitted_
// at 2, a refusal of frame 4 leaves emitted_ at 4, and the next call fetches that frame again.
bool Waveform2Pitch::EmitReady() {
  while (emitted_ < processor_->NumFramesReady()) {
    processor_->GetFrame(emitted_, &frame_);
    if (!PushToSuccessors(frame_.data())) return false;
    ++emitted_;
  }
  return true;
}

bool Waveform2Pitch::ProcessFrames() {
  if (!HasRing() || processor_ == nullptr) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  const size_t dim = static_cast<size_t>(input_dim_);
  // Frames not yet emitted after a refusal go out first.
  if (!EmitReady()) return false;
  // Only whole chunks are taken: with 4 frames per chunk and 10 queued, two chunks go out and 2
  // frames wait for more input or for InputFinished.
  while (ring.RingCount() >= static_cast<uint64_t>(frames_per_chunk_)) {
    chunk_.resize(static_cast<size_t>(frames_per_chunk_) * dim);
    for (int32_t f = 0; f < frames_per_chunk_; ++f) {
      std::memcpy(chunk_.data() + static_cast<size_t>(f) * dim, QueuedFrame(ring, 0),
                  dim * sizeof(float));
      // Taken out before emitting: the tracker has the samples, and a
      // refused frame must not make it see them twice.
      ring.PopColumn();
    }
    feature_->AcceptWaveform(track_opts_.samp_freq, chunk_);
    if (!EmitReady()) return false;
  }
  return true;
}

bool Waveform2Pitch::InputFinished() {
  if (!HasRing() || processor_ == nullptr) RaiseCheckFailure();
  xnnFloatRuntimeMatrix& ring = Ring(0);
  const uint64_t k = ring.RingCount();
  const size_t dim = static_cast<size_t>(input_dim_);
  if (k > 0) {
    // The rest is sent as one block of k frames, whatever the chunk size.
    chunk_.resize(static_cast<size_t>(k) * dim);
    for (uint64_t f = 0; f < k; ++f) {
      std::memcpy(chunk_.data() + f * dim, QueuedFrame(ring, 0), dim * sizeof(float));
      ring.PopColumn();
    }
    feature_->AcceptWaveform(track_opts_.samp_freq, chunk_);
  }
  if (emitted_ > 0) feature_->InputFinished();
  const bool ok = EmitReady();
  // A refusal keeps the tracker, since a new one would lose the frames still to be delivered.
  if (!ok) return false;
  NewUtterance();
  return true;
}

}  // namespace deradudo
