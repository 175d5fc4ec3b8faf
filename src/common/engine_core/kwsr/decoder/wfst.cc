/*
 * Turns the builder's linked graph, or a binary stream, into the flat arrays the decoder indexes
 * by id. Both ways in start from an emptied network and end with the same test for epsilon cycles;
 * the stream way also checks counts and ids first, since a file may hold anything. A failure after
 * loading has begun releases everything again, so a half-filled network is never left behind.
 * Write puts out the fields in the order in which Read takes them.
 */
#include "common/engine_core/kwsr/decoder/wfst.h"

#include <limits>
#include <vector>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"
#include "common/engine_core/kwsr/decoder/linked_wfst.h"
#include "common/engine_core/lex/packed_stream.h"

namespace deradudo {
namespace {

constexpr char kMagic[] = "wfst_bin_v001";
constexpr size_t kMagicLength = sizeof(kMagic) - 1;
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// Whether some cycle of epsilon arcs adds up to a gain. The decoder's
// epsilon pass would go round it for ever, each round a better token.
// Longest-path relaxation from every state at once: without such a cycle
// it settles within one pass per state.
bool HasGainingEpsilonCycle(const std::vector<WfstState>& states,
                            const std::vector<WfstArc>& arcs) {
  // Zero everywhere means a path may begin at any state, so cycles that the start state cannot
  // reach are found as well.
  std::vector<double> best(states.size(), 0.0);
  // Take arcs 0 to 1 with weight 0.5 and 1 to 0 with weight -0.2: each round gains 0.3, all three
  // passes change something, and the result is true. With -0.5 for the way back the round adds up
  // to 0, the second pass changes nothing, and the result is false.
  for (size_t pass = 0; pass <= states.size(); ++pass) {
    bool changed = false;
    for (size_t s = 0; s < states.size(); ++s) {
      const WfstState& state = states[s];
      for (int32_t k = 0; k < state.num_arcs; ++k) {
        const WfstArc& arc = arcs[static_cast<size_t>(state.first_arc) + k];
        if (arc.input_label != 0) continue;
        const double reached = best[s] + static_cast<double>(arc.weight);
        if (reached > best[static_cast<size_t>(arc.next_state)]) {
          best[static_cast<size_t>(arc.next_state)] = reached;
          changed = true;
        }
      }
    }
    if (!changed) return false;
  }
  return true;
}

}  // namespace

Wfst::~Wfst() { Release(); }

void Wfst::Release() {
  input_symbols_.reset();
  output_symbols_.reset();
  start_ = 0;
  states_.clear();
  arcs_.clear();
  finals_.clear();
}

// The decoder indexes without checks, so every id the file gives must point
// inside the arrays it gives.
bool Wfst::Consistent() const {
  const int64_t n = NumStates();
  if (n == 0) return arcs_.empty() && finals_.empty();
  if (start_ < 0 || start_ >= n) return false;
  for (const WfstState& s : states_) {
    // The sum is taken in 64 bits, so two large 32-bit values cannot wrap round and slip under the
    // arc count.
    if (s.first_arc < 0 || s.num_arcs < 0 ||
        static_cast<int64_t>(s.first_arc) + s.num_arcs > NumArcs()) {
      return false;
    }
  }
  for (const WfstArc& a : arcs_) {
    if (a.next_state < 0 || a.next_state >= n) return false;
  }
  for (int32_t f : finals_) {
    if (f < 0 || f >= n) return false;
  }
  return true;
}

int Wfst::BuildFromLinkedWfst(const LinkedWfst& linked, WfstSymbolTable* input_symbols,
                              WfstSymbolTable* output_symbols) {
  Release();
  input_symbols_.reset(input_symbols);
  output_symbols_.reset(output_symbols);
  start_ = 0;
  states_.reserve(static_cast<size_t>(linked.NumNodes()));
  // The array gets its full size here because the loop below fills it by index. Arcs land in node
  // order, which is what makes each state's arcs one contiguous run.
  arcs_.assign(static_cast<size_t>(linked.NumArcs()), WfstArc{0, 0, 0.0f, -1});
  finals_.reserve(static_cast<size_t>(linked.NumFinals()));
  int64_t next_arc = 0;
  for (LinkedWfstNode* node = linked.FirstNode(); node != nullptr; node = linked.NextNode(node)) {
    states_.push_back(WfstState{static_cast<int32_t>(next_arc),
                                static_cast<int32_t>(node->outgoing.Size()), node->reserved});
    for (LinkedWfstArc* arc = node->outgoing.Front(); arc != nullptr;
         arc = node->outgoing.Next(arc)) {
      // The destination's id is used as a state index, so the nodes must already be numbered from
      // 0 in list order; the start node has to come first, as start_ is 0.
      arcs_[next_arc++] =
          WfstArc{arc->input_label, arc->output_label, arc->weight, arc->destination->id};
    }
    if (node->is_final != 0) finals_.push_back(node->id);
  }
  // The same refusal as a graph read from a file: the decoder cannot tell
  // where its network came from.
  if (HasGainingEpsilonCycle(states_, arcs_)) {
    DERADUDO_LOG_FROM("Error", "Wfst::BuildFromLinkedWfst")
        << "epsilon arcs form a cycle with a positive weight";
    Release();
    return kKwsrFailed;
  }
  return kKwsrOk;
}

int Wfst::Read(std::istream& is) {
  Release();
  if (!packed::ReadMagic(is, kMagic, kMagicLength)) return kKwsrFailed;
  uint8_t has_input = 0;
  uint8_t has_output = 0;
  int64_t num_states = 0;
  int64_t num_arcs = 0;
  int64_t num_finals = 0;
  bool ok = packed::Read(is, &has_input) && packed::Read(is, &has_output) &&
            packed::Read(is, &start_) && packed::Read(is, &num_states) &&
            packed::Read(is, &num_arcs) && packed::Read(is, &num_finals);
  // Counts are bounded before they size any array. The upper limit is that of int32_t, the type in
  // which states and arcs refer to each other.
  ok = ok && num_states >= 0 && num_states <= kMaxCount && num_arcs >= 0 && num_arcs <= kMaxCount &&
       num_finals >= 0 && num_finals <= kMaxCount;
  ok = ok && packed::ReadArray(is, num_states, &states_) &&
       packed::ReadArray(is, num_arcs, &arcs_) && packed::ReadArray(is, num_finals, &finals_);
  if (ok && has_input != 0) {
    input_symbols_.reset(new WfstSymbolTable(is));
    ok = input_symbols_->ok();
  }
  if (ok && has_output != 0) {
    output_symbols_.reset(new WfstSymbolTable(is));
    ok = output_symbols_->ok();
  }
  // Consistent must come before the cycle test, which follows first_arc and next_state without
  // checking them.
  if (!ok || !Consistent()) {
    Release();
    return kKwsrFailed;
  }
  if (HasGainingEpsilonCycle(states_, arcs_)) {
    DERADUDO_LOG_FROM("Error", "Wfst::Read") << "epsilon arcs form a cycle with a positive weight";
    Release();
    return kKwsrFailed;
  }
  return kKwsrOk;
}

int Wfst::Write(std::ostream& os) const {
  os.write(kMagic, kMagicLength);
  packed::Write(os, static_cast<uint8_t>(input_symbols_ ? 1 : 0));
  packed::Write(os, static_cast<uint8_t>(output_symbols_ ? 1 : 0));
  packed::Write(os, start_);
  // The three counts go out as 64-bit values, the width Read expects.
  packed::Write(os, NumStates());
  packed::Write(os, NumArcs());
  packed::Write(os, NumFinals());
  packed::WriteArray(os, states_.data(), states_.size());
  packed::WriteArray(os, arcs_.data(), arcs_.size());
  packed::WriteArray(os, finals_.data(), finals_.size());
  if (input_symbols_) input_symbols_->WriteBinary(os);
  if (output_symbols_) output_symbols_->WriteBinary(os);
  return kKwsrOk;
}

}  // namespace deradudo
