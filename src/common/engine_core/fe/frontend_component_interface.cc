/*
 * Implements the queueing and hand-over that the pipeline stages share. Connect wires the stages,
 * Init sizes the rings from the sources' output dimensions, and frames then move from AcceptFrames
 * through a ring to ProcessFrames and PushToSuccessors. A stage pops its input only after a
 * successful push, so a full successor stalls the stages before it rather than losing frames.
 */
#include "common/engine_core/fe/frontend_component_interface.h"

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

FrontendComponentInterface::FrontendComponentInterface(const std::string& name) : name_(name) {}

FrontendComponentInterface::~FrontendComponentInterface() = default;

FrontendComponentInterface* FrontendComponentInterface::Reset() {
  for (auto& ring : rings_) ring->ResetRing();
  return this;
}

void FrontendComponentInterface::Init() {
  bool has_component_source = false;
  for (const auto& s : sources_) {
    if (s.first != nullptr) has_component_source = true;
  }
  if (has_component_source) {
    // The sum starts afresh, so a repeated Init does not add up and an earlier SetInputDim is
    // overridden. Sources of 40 and 3 values give 43.
    input_dim_ = 0;
    for (const auto& s : sources_) {
      if (s.first == nullptr) continue;
      const int32_t dim = s.first->OutputDim();
      rings_[static_cast<size_t>(s.second)]->Reserve(static_cast<uint64_t>(dim), kRingFrames);
      input_dim_ += dim;
    }
    return;
  }
  if (input_dim_ == 0) {
    DERADUDO_LOG("Error") << "input dimension must be set for components with no processors";
  }
  // A stage that was never connected gets a null source on ring 0, so external frames have
  // somewhere to go.
  if (sources_.empty()) {
    sources_.emplace_back(nullptr, 0);
    rings_.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  }
  rings_[0]->Reserve(static_cast<uint64_t>(input_dim_), kRingFrames);
}

bool FrontendComponentInterface::ProcessFrames() {
  // Frames pass through unchanged and are pushed with output_dim_ as their length, so the two
  // dimensions must agree. The base Init does not set output_dim_; the derived class has to.
  if (!HasRing() || input_dim_ != output_dim_) return false;
  xnnFloatRuntimeMatrix& ring = Ring(0);
  while (ring.RingCount() > 0) {
    if (!PushToSuccessors(QueuedFrame(ring, 0))) return false;
    ring.PopColumn();
  }
  return true;
}

bool FrontendComponentInterface::InputFinished() { return ProcessFrames(); }

int64_t FrontendComponentInterface::RingIndexOf(const FrontendComponentInterface* source) {
  for (const auto& s : sources_) {
    if (s.first == source) return s.second;
  }
  // The lookup has a side effect: an unknown source is recorded and shares ring 0 from then on.
  sources_.emplace_back(source, 0);
  return 0;
}

bool FrontendComponentInterface::AcceptFrames(const FrontendComponentInterface* source,
                                              const float* frame, uint64_t length) {
  const int64_t index = RingIndexOf(source);
  // Index 0 comes back even when there are no rings, so it must be checked before use.
  if (static_cast<size_t>(index) >= rings_.size()) return false;
  return rings_[static_cast<size_t>(index)]->PushColumn(frame, length);
}

uint64_t FrontendComponentInterface::NumFreeFrames(const FrontendComponentInterface* source) {
  const int64_t index = RingIndexOf(source);
  // Reporting no room makes PushToSuccessors hold the frame back.
  if (static_cast<size_t>(index) >= rings_.size()) return 0;
  const xnnFloatRuntimeMatrix& ring = *rings_[static_cast<size_t>(index)];
  return ring.Cols() - ring.RingCount();
}

bool FrontendComponentInterface::PushToSuccessors(const float* frame) {
  if (successors_.empty()) return false;
  // Room is checked everywhere before the first hand-over, because a frame one successor has taken
  // cannot be withdrawn.
  for (FrontendComponentInterface* s : successors_) {
    if (s->NumFreeFrames(this) == 0) return false;
  }
  if (frame == nullptr) frame = output_.Col(0);
  bool ok = true;
  for (FrontendComponentInterface* s : successors_) {
    // The call stands left of &&, so a refusal does not keep later successors from getting the
    // frame.
    ok = s->AcceptFrames(this, frame, static_cast<uint64_t>(output_dim_)) && ok;
  }
  return ok;
}

// Unlike RingIndexOf this only looks and adds nothing, so an unknown source can be rejected.
bool FrontendComponentInterface::IsRingZeroSource(const FrontendComponentInterface* source) const {
  if (rings_.empty()) return false;
  for (const auto& s : sources_) {
    if (s.first == source) return s.second == 0;
  }
  return false;
}

uint64_t FrontendComponentInterface::NumQueued(size_t ring) const {
  return ring < rings_.size() ? rings_[ring]->RingCount() : 0;
}

const float* FrontendComponentInterface::QueuedFrame(const xnnFloatRuntimeMatrix& ring,
                                                     uint64_t i) {
  // Wraps past the last column: with 128 columns and start 126, i = 3 gives 129 % 128 = 1. The
  // ring must have columns, and i must be below RingCount for a queued frame.
  return ring.Col((static_cast<uint64_t>(ring.RingStart()) + i) % ring.Cols());
}

float* FrontendComponentInterface::QueuedFrame(xnnFloatRuntimeMatrix& ring, uint64_t i) {
  return ring.Col((static_cast<uint64_t>(ring.RingStart()) + i) % ring.Cols());
}

bool FrontendComponentInterface::AcceptPaddedFrame(const FrontendComponentInterface* source,
                                                   const float* frame, uint64_t length,
                                                   uint64_t pad) {
  if (!IsRingZeroSource(source)) DERADUDO_KALDI_ERR("a second source for " << name_);
  xnnFloatRuntimeMatrix& ring = Ring(0);
  // An empty ring is taken as the start of an utterance, so a stage using this must keep context
  // frames queued between calls.
  if (ring.RingCount() == 0) {
    // The pad and the frame itself need pad + 1 columns: 127 fits a ring of 128, 128 does not.
    // Testing first leaves the ring untouched on failure.
    if (pad >= ring.Cols()) return false;
    for (uint64_t i = 0; i < pad; ++i) {
      if (!ring.PushColumn(frame, length)) return false;
    }
  }
  return ring.PushColumn(frame, length);
}

bool FrontendComponentInterface::FinishPadded(int64_t pad) {
  if (!HasRing()) DERADUDO_KALDI_ERR(name_ << " has no input ring");
  xnnFloatRuntimeMatrix& ring = Ring(0);
  bool padded = true;
  // With nothing queued there is no frame to repeat.
  if (ring.RingCount() > 0) {
    const float* last = QueuedFrame(ring, ring.RingCount() - 1);
    for (int64_t i = 0; i < pad; ++i) {
      // PushColumn copies before it moves the write position, and the
      // newest frame stays where it is.
      if (!ring.PushColumn(last, ring.Rows())) {
        padded = false;
        break;
      }
    }
  }
  // Runs the stage's own override even if padding was cut short, so frames that can be computed
  // still go out; the result is false in that case.
  const bool processed = ProcessFrames();
  return padded && processed;
}

void Connect(FrontendComponentInterface* component, FrontendComponentInterface* source) {
  if (source != nullptr) source->successors_.push_back(component);
  for (const auto& s : component->sources_) {
    if (s.first == source) {
      component->rings_.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
      return;
    }
  }
  // The index is read before the ring is added, so it names the ring appended on the next line: 0
  // for the first source, 1 for the second.
  component->sources_.emplace_back(source, static_cast<int64_t>(component->rings_.size()));
  component->rings_.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
}

}  // namespace deradudo
