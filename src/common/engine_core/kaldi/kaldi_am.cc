/*
 * Joins a decision tree and a transition model into one acoustic model and answers questions about
 * HMM states and transition ids from the pair. Reading goes tree first, then model, then the
 * derived values, which need both. GetHMM asks the tree for the pdfs of a phone in its context and
 * the model for the ids of the matching transitions. The two factory functions at the end wrap
 * reading so that standard exceptions become a logged message and a null result.
 */
#include "common/engine_core/kaldi/kaldi_am.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {
namespace {

// Consumes the two marker bytes, zero and 'B', so that the object's own reader starts right behind
// them.
void ReadBinaryHeader(std::istream& is, const char* function) {
  if (is.peek() != 0) {
    DERADUDO_LOG_FROM("Error", function) << "only support kaldi binary format";
  }
  is.get();
  if (is.peek() != 'B') {
    DERADUDO_LOG_FROM("Error", function) << "only support kaldi binary format";
  }
  is.get();
}

void WriteBinaryFile(const std::string& path, const std::function<void(std::ostream&)>& body) {
  FileOutput output(path, true);
  if (output.Open() != kStatusOk) DERADUDO_KALDI_ERR("unable to open the file: " << path);
  // The length is passed explicitly because the text starts with a zero byte and would count as
  // empty if taken as a C string.
  output.Stream().write("\0B", 2);
  body(output.Stream());
  output.Close();
  // Tested after Close, so that errors from the header, the body and a final flush are all seen.
  if (output.Stream().fail()) DERADUDO_KALDI_ERR("failed writing " << path);
}

}  // namespace

// Releases the model before the tree. Member destruction alone would go the other way, as tree_ is
// declared after model_.
KaldiAM::~KaldiAM() {
  model_.reset();
  tree_.reset();
}

void KaldiAM::ReadTree(std::istream& is) {
  ReadBinaryHeader(is, "ReadBinaryCtxDep");
  tree_.reset(new kaldi::ContextDependency());
  tree_->Read(is, true);
}

void KaldiAM::ReadModel(std::istream& is) {
  ReadBinaryHeader(is, "ReadBinaryTransModel");
  model_.reset(new kaldi::TransitionModel());
  model_->Read(is, true);
}

// Needs both parts loaded. Phones are taken to be numbered from 1 to NumPhones without gaps;
// TopologyForPhone raises for one that has no topology.
void KaldiAM::ComputeDerived() {
  max_hmm_size_ = 0;
  for (int32_t phone = 1; phone <= model_->NumPhones(); ++phone) {
    // The size counts the final non-emitting state too, which MaxNumEmittingStates takes off
    // again.
    const int32_t size = static_cast<int32_t>(model_->GetTopo().TopologyForPhone(phone).size());
    max_hmm_size_ = std::max(max_hmm_size_, size);
  }
  num_pdfs_ = tree_->NumPdfs();
}

void KaldiAM::ReadFromFiles(const std::string& base_name) {
  // A file that does not open only warns; the read that follows fails.
  FileInput tree(base_name + ".tree", true);
  tree.Open();
  ReadTree(tree.Stream());
  tree.Close();
  FileInput model(base_name + ".mdl", true);
  model.Open();
  ReadModel(model.Stream());
  model.Close();
  ComputeDerived();
}

void KaldiAM::ReadFromStreams(std::istream& tree, std::istream& model) {
  ReadTree(tree);
  ReadModel(model);
  ComputeDerived();
}

void KaldiAM::WriteToFiles(const std::string& base_name) const {
  WriteBinaryFile(base_name + ".tree", [this](std::ostream& os) { tree_->Write(os, true); });
  WriteBinaryFile(base_name + ".mdl", [this](std::ostream& os) { model_->Write(os, true); });
}

// Builds the states of the window's central phone, with pdfs and transition ids filled in. The
// result replaces the content of out, and the returned reference is out itself.
std::vector<HmmStateInfo>& KaldiAM::GetHMM(const std::vector<uint16_t>& phone_window,
                                           std::vector<HmmStateInfo>* out) const {
  const std::vector<int32_t> window(phone_window.begin(), phone_window.end());
  // Has to hold before the central position is used as an index into the window.
  if (static_cast<int32_t>(window.size()) != tree_->ContextWidth()) {
    DERADUDO_KALDI_ERR("Context size mismatch, ilabel-info [from context FST is "
                       << window.size() << ", context-dependency object expects "
                       << tree_->ContextWidth());
  }
  const int32_t phone = window[tree_->CentralPosition()];
  const kaldi::HmmTopology& topo = model_->GetTopo();
  const kaldi::HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(phone);
  const int32_t num_classes = topo.NumPdfClasses(phone);
  // Pdfs are looked up per class before the states are built, so states that share a class share
  // one tree query.
  std::vector<int32_t> pdfs(num_classes, -1);
  for (int32_t k = 0; k < num_classes; ++k) {
    if (!tree_->Compute(window, k, &pdfs[k])) {
      std::string ids;
      for (int32_t p : window) ids += std::to_string(p) + " ";
      DERADUDO_KALDI_ERR("GetHmmAsFst: context-dependency object could not produce "
                         << "an answer: pdf-class = " << k << " ctx-window = " << ids
                         << ".  This probably points to either a coding error in some "
                            "graph-building process, a mismatch of topology with "
                            "context-dependency object, the wrong FST being passed on a "
                            "command-line, or something of  that general nature.");
    }
  }
  std::vector<HmmStateInfo> states(entry.size());
  for (size_t s = 0; s < entry.size(); ++s) {
    const auto& topo_state = entry[s];
    HmmStateInfo& info = states[s];
    // Sized like the topology's transitions so that positions correspond. Non-emitting states keep
    // the zeros and the default pdf, because they have no class to look up.
    info.transition_ids.assign(topo_state.transitions.size(), 0);
    if (topo_state.pdf_class == -1) continue;
    info.pdf = pdfs[topo_state.pdf_class];
    // Phone, state position and pdf together identify a transition state; adding the position of a
    // transition within it gives the transition id.
    const int32_t state = model_->TripleToTransitionState(phone, static_cast<int32_t>(s), info.pdf);
    for (size_t j = 0; j < topo_state.transitions.size(); ++j) {
      info.transition_ids[j] = model_->PairToTransitionId(state, static_cast<int32_t>(j));
    }
  }
  // Swapped in at the end, so an error raised above leaves out unchanged.
  out->swap(states);
  return *out;
}

// True when the transition leads to the very next state. From state 1 with destinations 1, 2 and
// 3, index 0 is the self-loop and index 2 a skip, so just index 1 qualifies. An index past the
// topology's list gives false.
bool KaldiAM::IsForwardTransition(int32_t id) const {
  const int32_t hmm_state = model_->TransitionIdToHmmState(id);
  const auto& transitions =
      model_->GetTopo().TopologyForPhone(model_->TransitionIdToPhone(id))[hmm_state].transitions;
  const int32_t index = model_->TransitionIdToTransitionIndex(id);
  return index < static_cast<int32_t>(transitions.size()) &&
         transitions[index].first == hmm_state + 1;
}

// These four overrides make the class complete but have no behaviour; calling one throws.
void KaldiAM::ReservedSlot1() const { throw std::runtime_error("not implemented"); }
void KaldiAM::ReservedSlot2() const { throw std::runtime_error("not implemented"); }
void KaldiAM::ReservedSlot3() const { throw std::runtime_error("not implemented"); }
void KaldiAM::ReservedSlot4() const { throw std::runtime_error("not implemented"); }

namespace {

// The pointer is owned here while reading, so a failed read destroys the half-filled model. On
// success ownership passes to the caller.
KaldiAM* CreateGuarded(const std::function<void(KaldiAM*)>& read) {
  std::unique_ptr<KaldiAM> am(new KaldiAM());
  try {
    read(am.get());
  } catch (const std::exception& e) {
    DERADUDO_LOG_FROM("Error", "CreateKaldiAM") << e.what();
    return nullptr;
  }
  return am.release();
}

}  // namespace

KaldiAM* CreateKaldiAMFromFile(const std::string& base_name) {
  // Gives up early, without a message, when both files are unreadable. If just one is missing,
  // reading goes ahead and its failure is logged.
  if (access((base_name + ".tree").c_str(), R_OK) != 0 &&
      access((base_name + ".mdl").c_str(), R_OK) != 0) {
    return nullptr;
  }
  return CreateGuarded([&](KaldiAM* am) { am->ReadFromFiles(base_name); });
}

// Both streams must be positioned at their binary header.
KaldiAM* CreateKaldiAMFromStreams(std::istream& tree, std::istream& model) {
  return CreateGuarded([&](KaldiAM* am) { am->ReadFromStreams(tree, model); });
}

}  // namespace deradudo
