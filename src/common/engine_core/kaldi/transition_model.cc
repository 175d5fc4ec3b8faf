/*
 * Loads, checks and saves an HMM transition model and maps between triples, transition states and
 * transition ids. A state is a triple's position plus one, and its ids form one consecutive run,
 * one id per transition of its HMM state. Read takes the sections in file order, then calls
 * ComputeDerived before ComputeDerivedOfProbs, because the second finds self loops through the id
 * table the first builds. Write leaves these derived tables out, so they exist only after a Read.
 */
#include "common/engine_core/kaldi/transition_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace kaldi {
namespace {

// Orders by phone, then HMM state, then pdf. The order check in Read and the binary search in
// TripleToTransitionState must share this one order, or stored triples would not be found.
bool Less(const TransitionModel::Triple& a, const TransitionModel::Triple& b) {
  return std::tie(a.phone, a.hmm_state, a.pdf) < std::tie(b.phone, b.hmm_state, b.pdf);
}

}  // namespace

void TransitionModel::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<TransitionModel>");
  topo_.Read(is, binary);
  ExpectToken(is, binary, "<Triples>");
  int32_t count = 0;
  ReadBasicType<int32_t>(is, binary, &count);
  if (count < 0) DERADUDO_KALDI_ERR("TransitionModel::Read, negative triple count " << count);
  triples_.clear();
  for (int32_t i = 0; i < count; ++i) {  // grown as read: no allocation from a bad count
    Triple t{};
    ReadBasicType<int32_t>(is, binary, &t.phone);
    ReadBasicType<int32_t>(is, binary, &t.hmm_state);
    ReadBasicType<int32_t>(is, binary, &t.pdf);
    // Lookups binary-search the triples, so their order is part of the format.
    if (!triples_.empty() && !Less(triples_.back(), t)) {
      DERADUDO_KALDI_ERR("TransitionModel::Read, triples are not sorted and unique at " << i);
    }
    if (t.pdf < 0) DERADUDO_KALDI_ERR("TransitionModel::Read, negative pdf in triple " << i);
    // The pdf count is the largest pdf plus one, an int32 as well.
    if (t.pdf == std::numeric_limits<int32_t>::max()) {
      DERADUDO_KALDI_ERR("TransitionModel::Read, pdf " << t.pdf << " in triple " << i
                                                       << " leaves no pdf count");
    }
    triples_.push_back(t);
  }
  ExpectToken(is, binary, "</Triples>");
  // The id count is checked against the stored log probabilities before the
  // id tables are sized, so a small file cannot ask for huge tables.
  int64_t num_ids = 0;
  // The range check comes before entry is indexed, here and later in ComputeDerived and
  // SelfLoopOf, which do not check again. The sum is 64 bits wide so that it cannot wrap before it
  // is compared with the vector's dimension.
  for (const Triple& t : triples_) {
    const HmmTopology::TopologyEntry& entry = topo_.TopologyForPhone(t.phone);
    if (t.hmm_state < 0 || t.hmm_state >= static_cast<int32_t>(entry.size())) {
      DERADUDO_KALDI_ERR("TransitionModel::Read, a triple names HMM state "
                         << t.hmm_state << " of phone " << t.phone);
    }
    num_ids += static_cast<int64_t>(entry[t.hmm_state].transitions.size());
  }
  ExpectToken(is, binary, "<LogProbs>");
  log_probs_.Read(is, binary, false);
  ExpectToken(is, binary, "</LogProbs>");
  ExpectToken(is, binary, "</TransitionModel>");
  // Ids start at 1, so index 0 belongs to no id and the vector is one longer: states with 2 and 3
  // transitions need 6 log probs.
  if (log_probs_.Dim() != num_ids + 1) {
    DERADUDO_KALDI_ERR("TransitionModel::Read, " << log_probs_.Dim() << " log probs for " << num_ids
                                                 << " transition ids");
  }
  ComputeDerived();
  ComputeDerivedOfProbs();
}

// Two states with 2 and 3 transitions give first_id_of_state_ = {0, 1, 3, 6} and state_of_id_ =
// {0, 1, 1, 2, 2, 2}.
void TransitionModel::ComputeDerived() {
  const int32_t count = static_cast<int32_t>(triples_.size());
  first_id_of_state_.assign(count + 2, 0);
  num_pdfs_ = 0;
  int32_t next_id = 1;
  // Runs one step past the last state to store an end mark, which lets the fill loop below read
  // first_id_of_state_[t + 1] for the last state too.
  for (int32_t t = 1; t <= count + 1; ++t) {
    first_id_of_state_[t] = next_id;
    if (t <= count) {
      const Triple& triple = triples_[t - 1];
      // The addition cannot overflow, because Read rejects the largest int32 as a pdf.
      num_pdfs_ = std::max(num_pdfs_, triple.pdf + 1);
      const HmmTopology::TopologyEntry& entry = topo_.TopologyForPhone(triple.phone);
      next_id += static_cast<int32_t>(entry[triple.hmm_state].transitions.size());
    }
  }
  state_of_id_.assign(next_id, 0);
  for (int32_t t = 1; t <= count; ++t) {
    for (int32_t id = first_id_of_state_[t]; id < first_id_of_state_[t + 1]; ++id) {
      state_of_id_[id] = t;
    }
  }
}

// Stores log(1 - exp(self-loop log prob)) for each state: a self-loop probability of 0.75 leaves
// 0.25, stored as about -1.386. A state without a self loop keeps 0, the log of 1.
void TransitionModel::ComputeDerivedOfProbs() {
  const int32_t count = static_cast<int32_t>(triples_.size());
  non_self_loop_log_probs_.Resize(count + 1, kSetZero);
  for (int32_t t = 1; t <= count; ++t) {
    const int32_t id = SelfLoopOf(t);
    if (id == 0) continue;
    float p = 1.0f - std::exp(log_probs_(id));
    // Written as a negated test so that NaN is caught as well. The floor of 1e-10 keeps the stored
    // log finite, at about -23.03.
    if (!(p > 0.0f)) {
      DERADUDO_KALDI_WARN("ComputeDerivedOfProbs(): non-self-loop prob is " << p);
      p = 1.0e-10f;
    }
    non_self_loop_log_probs_(t) = std::log(p);
  }
}

// The sections and the fields of each triple must stay in the order Read expects. Line breaks go
// into the text form only.
void TransitionModel::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<TransitionModel>");
  if (!binary) os << "\n";
  topo_.Write(os, binary);
  WriteToken(os, binary, "<Triples>");
  WriteBasicType<int32_t>(os, binary, static_cast<int32_t>(triples_.size()));
  if (!binary) os << "\n";
  for (const Triple& t : triples_) {
    WriteBasicType<int32_t>(os, binary, t.phone);
    WriteBasicType<int32_t>(os, binary, t.hmm_state);
    WriteBasicType<int32_t>(os, binary, t.pdf);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "</Triples>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<LogProbs>");
  if (!binary) os << "\n";
  log_probs_.Write(os, binary);
  WriteToken(os, binary, "</LogProbs>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "</TransitionModel>");
  if (!binary) os << "\n";
}

int32_t TransitionModel::TripleToTransitionState(int32_t phone, int32_t hmm_state,
                                                 int32_t pdf) const {
  const Triple key{phone, hmm_state, pdf};
  // lower_bound gives the first triple not less than the key. It is a match only if the key is not
  // less than it either; otherwise it is merely the next larger triple.
  auto it = std::lower_bound(triples_.begin(), triples_.end(), key, Less);
  if (it == triples_.end() || Less(key, *it)) {
    DERADUDO_KALDI_ERR("TransitionModel::TripleToTransitionState, triple not found."
                       << " (incompatible tree and model?)");
  }
  return static_cast<int32_t>(it - triples_.begin()) + 1;
}

// A transition is a self loop when its target equals the triple's own HMM state. The id must lie
// between 1 and NumTransitionIds(), as the table lookups are unchecked.
bool TransitionModel::IsSelfLoop(int32_t id) const {
  const int32_t state = state_of_id_[id];
  const int32_t index = TransitionIdToTransitionIndex(id);
  const Triple& t = triples_[state - 1];
  const auto& transitions = topo_.TopologyForPhone(t.phone)[t.hmm_state].transitions;
  return index < static_cast<int32_t>(transitions.size()) &&
         transitions[index].first == t.hmm_state;
}

// Returns the first matching transition's id, or 0, which is no valid id, when the state has no
// self loop. States count from 1.
int32_t TransitionModel::SelfLoopOf(int32_t state) const {
  const Triple& t = triples_[state - 1];
  const auto& transitions = topo_.TopologyForPhone(t.phone)[t.hmm_state].transitions;
  for (size_t i = 0; i < transitions.size(); ++i) {
    if (transitions[i].first == t.hmm_state) {
      return first_id_of_state_[state] + static_cast<int32_t>(i);
    }
  }
  return 0;
}

// The highest phone number, not the number of distinct phones: phones 1, 2 and 7 give 7. Without
// triples it is 0.
int32_t TransitionModel::NumPhones() const {
  int32_t max_phone = 0;
  for (const Triple& t : triples_) max_phone = std::max(max_phone, t.phone);
  return max_phone;
}

}  // namespace kaldi
}  // namespace deradudo
