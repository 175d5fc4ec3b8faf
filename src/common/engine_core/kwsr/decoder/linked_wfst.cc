/*
 * Grows the builder's editable graph and tears it down. Every arc sits on three intrusive lists at
 * once: the graph's own, its source's outgoing list and its destination's incoming list. Both end
 * nodes must therefore stay alive for as long as the arc does.
 */
#include "common/engine_core/kwsr/decoder/linked_wfst.h"

namespace deradudo {

LinkedWfst::LinkedWfst()
    : nodes_(offsetof(LinkedWfstNode, graph_link)), arcs_(offsetof(LinkedWfstArc, graph_link)) {}

LinkedWfst::~LinkedWfst() { Clear(); }

LinkedWfstNode* LinkedWfst::AddNode() {
  LinkedWfstNode* node = new LinkedWfstNode();
  nodes_.PushBack(node);
  return node;
}

LinkedWfstArc* LinkedWfst::AddArc(LinkedWfstNode* source, LinkedWfstNode* destination,
                                  int32_t input_label, int32_t output_label, float weight) {
  LinkedWfstArc* arc = new LinkedWfstArc();
  arc->source = source;
  arc->destination = destination;
  arc->input_label = input_label;
  arc->output_label = output_label;
  arc->weight = weight;
  source->outgoing.PushBack(arc);
  destination->incoming.PushBack(arc);
  arcs_.PushBack(arc);
  return arc;
}

int64_t LinkedWfst::NumFinals() const {
  int64_t finals = 0;
  for (LinkedWfstNode* n = nodes_.Front(); n != nullptr; n = nodes_.Next(n)) {
    if (n->is_final != 0) ++finals;
  }
  return finals;
}

void LinkedWfst::Clear() {
  // Arcs go before nodes, because unlinking an arc reaches through its source and destination,
  // which must still exist.
  while (LinkedWfstArc* arc = arcs_.Front()) {
    arc->source->outgoing.Remove(arc);
    arc->destination->incoming.Remove(arc);
    arcs_.Remove(arc);
    delete arc;
  }
  while (LinkedWfstNode* node = nodes_.Front()) {
    nodes_.Remove(node);
    delete node;
  }
}

}  // namespace deradudo
