#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_LINKED_WFST_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_LINKED_WFST_H

#include <cstddef>
#include <cstdint>

#include "common/engine_core/base/intrusive_list.h"

namespace deradudo {

struct LinkedWfstNode;

struct LinkedWfstArc {
  IntrusiveListNode graph_link;
  IntrusiveListNode in_link;   // on the destination's incoming list
  IntrusiveListNode out_link;  // on the source's outgoing list
  LinkedWfstNode* source = nullptr;
  LinkedWfstNode* destination = nullptr;
  int32_t input_label = 0;
  int32_t output_label = 0;
  float weight = 0.0f;
};

struct LinkedWfstNode {
  LinkedWfstNode()
      : incoming(offsetof(LinkedWfstArc, in_link)), outgoing(offsetof(LinkedWfstArc, out_link)) {}

  IntrusiveListNode graph_link;
  IntrusiveList<LinkedWfstArc> incoming;
  IntrusiveList<LinkedWfstArc> outgoing;  // in insertion order
  int32_t id = -1;
  int32_t reserved = 0;
  uint8_t is_start = 0;
  uint8_t is_final = 0;
};

// The builder's editable graph: nodes and arcs on intrusive lists, grown
// one at a time and flattened into a Wfst once. Owns every node and arc.
class LinkedWfst {
 public:
  LinkedWfst();
  ~LinkedWfst();
  LinkedWfst(const LinkedWfst&) = delete;
  LinkedWfst& operator=(const LinkedWfst&) = delete;

  LinkedWfstNode* AddNode();
  LinkedWfstArc* AddArc(LinkedWfstNode* source, LinkedWfstNode* destination, int32_t input_label,
                        int32_t output_label, float weight);
  int64_t NumNodes() const { return nodes_.Size(); }
  int64_t NumArcs() const { return arcs_.Size(); }
  int64_t NumFinals() const;
  void Clear();

  LinkedWfstNode* FirstNode() const { return nodes_.Front(); }
  LinkedWfstNode* NextNode(LinkedWfstNode* node) const { return nodes_.Next(node); }

 private:
  IntrusiveList<LinkedWfstNode> nodes_;
  IntrusiveList<LinkedWfstArc> arcs_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_LINKED_WFST_H
