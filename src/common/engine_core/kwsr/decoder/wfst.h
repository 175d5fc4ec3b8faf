#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_H

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "common/engine_core/kwsr/decoder/wfst_symbol_table.h"

namespace deradudo {

class LinkedWfst;

struct WfstState {
  int32_t first_arc;
  int32_t num_arcs;
  int32_t reserved;
};

struct WfstArc {
  int32_t input_label;
  int32_t output_label;
  float weight;
  int32_t next_state;
};

static_assert(sizeof(WfstState) == 12, "packed state record");
static_assert(sizeof(WfstArc) == 16, "packed arc record");

// The compact, read-only search network: states, arcs grouped by source
// state, and final states, all indexed by id. Stored as "wfst_bin_v001".
class Wfst {
 public:
  Wfst() = default;
  virtual ~Wfst();
  Wfst(const Wfst&) = delete;
  Wfst& operator=(const Wfst&) = delete;

  // Takes ownership of both tables (either may be null). 0; -1 when
  // epsilon arcs form a cycle whose weights add up to a gain, as Read
  // refuses it; the network is then left empty.
  int BuildFromLinkedWfst(const LinkedWfst& linked, WfstSymbolTable* input_symbols,
                          WfstSymbolTable* output_symbols);

  // 0; -1 for a wrong magic, a stream that ends early, or counts and ids
  // that do not fit together. On -1 the network is left empty.
  int Read(std::istream& is);
  int Write(std::ostream& os) const;

  const WfstState& GetState(int32_t id) const { return states_[id]; }
  const WfstArc& GetArc(int64_t index) const { return arcs_[index]; }
  int32_t Start() const { return start_; }
  const int32_t* Finals() const { return finals_.data(); }
  int64_t NumFinals() const { return static_cast<int64_t>(finals_.size()); }
  int64_t NumStates() const { return static_cast<int64_t>(states_.size()); }
  int64_t NumArcs() const { return static_cast<int64_t>(arcs_.size()); }
  const WfstSymbolTable* InputSymbols() const { return input_symbols_.get(); }
  const WfstSymbolTable* OutputSymbols() const { return output_symbols_.get(); }

 private:
  void Release();
  bool Consistent() const;

  std::unique_ptr<WfstSymbolTable> input_symbols_;
  std::unique_ptr<WfstSymbolTable> output_symbols_;
  int32_t start_ = 0;
  std::vector<WfstState> states_;
  std::vector<WfstArc> arcs_;
  std::vector<int32_t> finals_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_H
