#ifndef REDEZUR_COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H
#define REDEZUR_COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "common/engine_core/kaldi/hmm_topology.h"
#include "common/engine_core/kaldi/kaldi_vector.h"

namespace deradudo {
namespace kaldi {

// The topology, the (phone, HMM state, pdf) triples of the tree and one log
// probability per transition id. Transition states and ids count from 1.
class TransitionModel {
 public:
  struct Triple {
    int32_t phone;
    int32_t hmm_state;
    int32_t pdf;
  };

  // Raises on malformed input: tokens, topology, triples that are out of
  // order or name states the topology lacks, a log-prob count that does not
  // match the transition ids.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  int32_t TransitionIdToTransitionState(int32_t id) const { return state_of_id_[id]; }
  int32_t TransitionIdToTransitionIndex(int32_t id) const {
    return id - first_id_of_state_[state_of_id_[id]];
  }
  int32_t PairToTransitionId(int32_t state, int32_t index) const {
    return first_id_of_state_[state] + index;
  }
  int32_t TransitionIdToPhone(int32_t id) const { return triples_[state_of_id_[id] - 1].phone; }
  int32_t TransitionIdToHmmState(int32_t id) const {
    return triples_[state_of_id_[id] - 1].hmm_state;
  }
  int32_t TransitionIdToPdf(int32_t id) const { return triples_[state_of_id_[id] - 1].pdf; }
  int32_t TripleToTransitionState(int32_t phone, int32_t hmm_state, int32_t pdf) const;
  bool IsSelfLoop(int32_t id) const;
  int32_t SelfLoopOf(int32_t state) const;
  float GetTransitionLogProb(int32_t id) const { return log_probs_(id); }
  float GetNonSelfLoopLogProb(int32_t state) const { return non_self_loop_log_probs_(state); }
  int32_t NumPhones() const;
  int32_t NumTransitionIds() const { return static_cast<int32_t>(state_of_id_.size()) - 1; }
  int32_t NumTransitionStates() const { return static_cast<int32_t>(triples_.size()); }
  int32_t NumPdfs() const { return num_pdfs_; }
  const HmmTopology& GetTopo() const { return topo_; }
  const std::vector<int32_t>& FirstIdOfState() const { return first_id_of_state_; }
  const std::vector<int32_t>& StateOfId() const { return state_of_id_; }

 private:
  void ComputeDerived();
  void ComputeDerivedOfProbs();

  HmmTopology topo_;
  std::vector<Triple> triples_;
  std::vector<int32_t> first_id_of_state_;
  std::vector<int32_t> state_of_id_;
  Vector<float> log_probs_;
  Vector<float> non_self_loop_log_probs_;
  int32_t num_pdfs_ = 0;
};

}  // namespace kaldi
}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KALDI_TRANSITION_MODEL_H
