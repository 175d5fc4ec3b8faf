/*
 * Declares the acoustic model that combines a tree and a transition model behind the AcousticModel
 * interface. Most queries forward directly to one of the two objects; the pdf count and the
 * largest HMM size are stored when a read completes. One of the Read methods must succeed before
 * the queries are used, because they dereference the two pointers without testing them.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_AM_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_AM_H

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kaldi/context_dependency.h"
#include "common/engine_core/kaldi/transition_model.h"

namespace deradudo {

// The acoustic model read from a Kaldi tree (base + ".tree") and model
// (base + ".mdl") in binary form.
class KaldiAM : public AcousticModel {
 public:
  // Leaves both pointers null and the stored counts at zero until a read fills them.
  KaldiAM() = default;
  ~KaldiAM() override;

  std::vector<HmmStateInfo>& GetHMM(const std::vector<uint16_t>& phone_window,
                                    std::vector<HmmStateInfo>* out) const override;
  void ReservedSlot1() const override;
  // Both raise the readers' errors.
  void ReadFromFiles(const std::string& base_name) override;
  void ReadFromStreams(std::istream& tree, std::istream& model) override;
  void WriteToFiles(const std::string& base_name) const override;
  // Integer division: a context of 3 phones gives 1, a context of 5 gives 2.
  int32_t HalfContextWidth() const override { return tree_->ContextWidth() / 2; }
  int32_t CentralPosition() const override { return tree_->CentralPosition(); }
  int32_t NumPdfs() const override { return num_pdfs_; }
  int32_t NumPhones() const override { return model_->NumPhones(); }
  // Goes from the id to its transition state first, so any transition id of a state yields that
  // state's self-loop.
  int32_t SelfLoopOfTransitionId(int32_t id) const override {
    return model_->SelfLoopOf(model_->TransitionIdToTransitionState(id));
  }
  int32_t TransitionIdToPhone(int32_t id) const override { return model_->TransitionIdToPhone(id); }
  void ReservedSlot2() const override;
  int32_t TransitionIdToHmmState(int32_t id) const override {
    return model_->TransitionIdToHmmState(id);
  }
  int32_t TransitionIdToTransitionState(int32_t id) const override {
    return model_->TransitionIdToTransitionState(id);
  }
  int32_t TransitionIdToTransitionIndex(int32_t id) const override {
    return model_->TransitionIdToTransitionIndex(id);
  }
  int32_t TransitionIdToPdf(int32_t id) const override { return model_->TransitionIdToPdf(id); }
  bool IsSelfLoop(int32_t id) const override { return model_->IsSelfLoop(id); }
  void ReservedSlot3() const override;
  bool IsForwardTransition(int32_t id) const override;
  int32_t NumTransitionIds() const override { return model_->NumTransitionIds(); }
  void ReservedSlot4() const override;
  float GetTransitionLogProb(int32_t id) const override { return model_->GetTransitionLogProb(id); }
  // Takes off the final non-emitting state: a largest topology of 4 states gives 3.
  int32_t MaxNumEmittingStates() const override { return max_hmm_size_ - 1; }

  // Both references refer to objects owned here; another read replaces those objects and leaves
  // the references dangling.
  const kaldi::TransitionModel& GetTransitionModel() const { return *model_; }
  const kaldi::ContextDependency& GetContextDependency() const { return *tree_; }

 private:
  void ReadTree(std::istream& is);
  void ReadModel(std::istream& is);
  // Call after ReadTree and ReadModel, as it uses both objects.
  void ComputeDerived();

  std::unique_ptr<kaldi::TransitionModel> model_;
  std::unique_ptr<kaldi::ContextDependency> tree_;
  // Counts states including the final one, as the topology entries do.
  int32_t max_hmm_size_ = 0;
  int32_t num_pdfs_ = 0;
};

// A model from base + ".tree" and base + ".mdl"; null when neither file is
// readable or reading fails (the reason goes to standard error).
KaldiAM* CreateKaldiAMFromFile(const std::string& base_name);
// Null when reading fails with a standard exception; otherwise the caller owns the result and must
// delete it.
KaldiAM* CreateKaldiAMFromStreams(std::istream& tree, std::istream& model);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_KALDI_AM_H
