#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_ACOUSTIC_MODEL_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_ACOUSTIC_MODEL_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace deradudo {

// One state of a phone's HMM as the decoding graph uses it.
struct HmmStateInfo {
  int32_t pdf = -1;                     // -1: no pdf class (the final state)
  std::vector<int32_t> transition_ids;  // one per transition; 0 without pdf class
};

// The HMM acoustic model: HMMs of phones in context and the questions the
// graph builder and the decoder ask about transition ids. The slot order is
// fixed; the reserved slots raise "not implemented".
class AcousticModel {
 public:
  virtual std::vector<HmmStateInfo>& GetHMM(const std::vector<uint16_t>& phone_window,
                                            std::vector<HmmStateInfo>* out) const = 0;
  virtual void ReservedSlot1() const = 0;
  virtual void ReadFromFiles(const std::string& base_name) = 0;
  virtual void ReadFromStreams(std::istream& tree, std::istream& model) = 0;
  virtual void WriteToFiles(const std::string& base_name) const = 0;
  virtual int32_t HalfContextWidth() const = 0;
  virtual int32_t CentralPosition() const = 0;
  virtual int32_t NumPdfs() const = 0;
  virtual int32_t NumPhones() const = 0;
  virtual int32_t SelfLoopOfTransitionId(int32_t id) const = 0;
  virtual int32_t TransitionIdToPhone(int32_t id) const = 0;
  virtual void ReservedSlot2() const = 0;
  virtual int32_t TransitionIdToHmmState(int32_t id) const = 0;
  virtual int32_t TransitionIdToTransitionState(int32_t id) const = 0;
  virtual int32_t TransitionIdToTransitionIndex(int32_t id) const = 0;
  virtual int32_t TransitionIdToPdf(int32_t id) const = 0;
  virtual bool IsSelfLoop(int32_t id) const = 0;
  virtual void ReservedSlot3() const = 0;
  virtual bool IsForwardTransition(int32_t id) const = 0;
  virtual int32_t NumTransitionIds() const = 0;
  virtual void ReservedSlot4() const = 0;
  virtual float GetTransitionLogProb(int32_t id) const = 0;
  virtual int32_t MaxNumEmittingStates() const = 0;
  virtual ~AcousticModel() = default;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_ACOUSTIC_MODEL_H
