// Word and phone expansion: every pronunciation of a word becomes HMM-state
// paths between two nodes of the builder's linked graph.
#include <algorithm>
#include <memory>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/graph_builder.h"

namespace deradudo {

// Gives each pronunciation its own path between the two nodes, so alternatives run in parallel and
// meet again at to. Only the approximate context mode uses left and right. Each pronunciation
// receives the whole spread_boost and divides it over its own phones. A null iterator adds
// nothing, yet to is still returned, so the result does not tell whether a path exists.
LinkedWfstNode* GraphBuilder::BuildWord(Node* from, Node* to, const std::string& word,
                                        int32_t word_id, const std::vector<uint16_t>& left,
                                        const std::vector<uint16_t>& right, CdPhoneExtMode mode,
                                        float spread_boost, float arc_boost) {
  std::unique_ptr<LexUnitIterator> it(lexicon_->GetWordLexUnits(word.c_str()));
  if (!it) return to;
  for (; it->Valid(); it->Next()) {
    const LexUnit& unit = *it->Value();
    switch (mode) {
      case kCdPhoneExtNone: BuildCiLexUnit(from, to, unit, word_id, spread_boost, arc_boost); break;
      case kSilContextHypExt:
        BuildSilContextLexUnit(from, to, unit, word_id, spread_boost, arc_boost);
        break;
      case kApproxCdPhoneExt:
        BuildApproxCdPhoneLexUnit(from, to, unit, word_id, left, right, spread_boost, arc_boost);
        break;
      case kFullContextExt: BuildFullContextLexUnit(); break;
    }
  }
  return to;
}

// Turns one phone window into a chain with one new node per HMM state except the last, which only
// counts towards the size. The share is split evenly over the steps into those nodes, so one pass
// collects it once: 0.6 over 4 states puts 0.2 on each of 3 steps.
LinkedWfstNode* GraphBuilder::BuildHmmPath(Node* from, const std::vector<uint16_t>& window,
                                           float share, float arc_boost,
                                           LinkedWfstArc** last_entering) {
  am_->GetHMM(window, &hmm_scratch_);
  const std::vector<HmmStateInfo> hmm = hmm_scratch_;
  const size_t states = hmm.size();
  // Leaving here avoids dividing by zero below; the caller simply goes on from the same node.
  if (states <= 1) return from;
  const float per_state = share / static_cast<float>(states - 1);
  Node* prev = from;
  for (size_t k = 0; k + 1 < states; ++k) {
    Node* node = NewNode();
    for (int32_t tid : hmm[k].transition_ids) {
      const float scaled = acoustic_scale_ * am_->GetTransitionLogProb(tid);
      // A self-loop carries arc_boost but no part of the share, otherwise staying in a state would
      // collect the share again and again.
      if (am_->IsSelfLoop(tid)) {
        linked_->AddArc(node, node, tid, 0, arc_boost + scaled);
      } else {
        LinkedWfstArc* arc = linked_->AddArc(prev, node, tid, 0, per_state + arc_boost + scaled);
        if (last_entering != nullptr) *last_entering = arc;
      }
    }
    prev = node;
  }
  return prev;
}

LinkedWfstNode* GraphBuilder::BuildPhone(Node* from, uint16_t phone, float share, float arc_boost) {
  return BuildHmmPath(from, std::vector<uint16_t>{phone}, share, arc_boost, nullptr);
}

// The word label sits on an arc of its own with input label 0 and no weight, so closing a word
// leaves the path's score unchanged.
void GraphBuilder::CloseWord(Node* from, Node* to, int32_t word_id) {
  linked_->AddArc(from, to, 0, word_id, 0.0f);
}

void GraphBuilder::BuildCiLexUnit(Node* from, Node* to, const LexUnit& unit, int32_t word_id,
                                  float spread, float arc_boost) {
  const int32_t n = unit.num_phones;
  Node* prev = from;
  // With no phones the loop never reaches the division by n, and the word arc joins from directly
  // to to.
  for (int32_t i = 0; i < n; ++i) {
    prev = BuildPhone(prev, static_cast<uint16_t>(unit.phones[i]), spread / n, arc_boost);
  }
  CloseWord(prev, to, word_id);
}

// Treats the word as if silence stood on both sides. With a half width of 1, phones a b c are
// padded to sil a b c sil and give the windows (sil a b), (a b c) and (b c sil).
void GraphBuilder::BuildSilContextLexUnit(Node* from, Node* to, const LexUnit& unit,
                                          int32_t word_id, float spread, float arc_boost) {
  const int32_t f = am_->HalfContextWidth();
  const int32_t n = unit.num_phones;
  const uint16_t sil = SilId();
  std::vector<uint16_t> padded;
  padded.push_back(sil);
  for (int32_t i = 0; i < n; ++i) padded.push_back(static_cast<uint16_t>(unit.phones[i]));
  padded.push_back(sil);
  Node* prev = from;
  for (int32_t i = 0; i < n; ++i) {
    // A window running past the padding is cut short; the model refuses it.
    const size_t end = std::min(padded.size(), static_cast<size_t>(i + 2 * f + 1));
    std::vector<uint16_t> window(padded.begin() + i, padded.begin() + end);
    prev = BuildHmmPath(prev, window, spread / n, arc_boost, nullptr);
  }
  CloseWord(prev, to, word_id);
}

// Uses the real neighbours inside the word and the given lists at its edges. One or two phones get
// a full path for each left and right pair; longer words get one main path plus a separate first
// or last phone for each further context. With 3 lefts and 4 rights that is 12 paths for a short
// word, but only 2 extra starts and 3 extra ends for a long one.
void GraphBuilder::BuildApproxCdPhoneLexUnit(Node* from, Node* to, const LexUnit& unit,
                                             int32_t word_id, const std::vector<uint16_t>& left,
                                             const std::vector<uint16_t>& right, float spread,
                                             float arc_boost) {
  const int32_t f = am_->HalfContextWidth();
  const size_t width = static_cast<size_t>(2 * f + 1);
  const int32_t n = unit.num_phones;
  const float share = n > 0 ? spread / n : 0.0f;
  auto phone = [&unit](int32_t i) { return static_cast<uint16_t>(unit.phones[i]); };
  if (n == 1) {
    std::vector<uint16_t> window(width, phone(0));
    for (uint16_t l : left) {
      for (uint16_t r : right) {
        window.front() = l;
        window.back() = r;
        CloseWord(BuildHmmPath(from, window, share, arc_boost, nullptr), to, word_id);
      }
    }
    return;
  }
  // Both windows see an edge of the word: with a half width of 1 they are (l, p0, p1) and (p0, p1,
  // r). No nodes are shared between pairs, and an empty left or right list adds no path.
  if (n == 2) {
    std::vector<uint16_t> a(width, phone(0));
    std::vector<uint16_t> b(width, phone(1));
    a.back() = phone(1);
    b.front() = phone(0);
    for (uint16_t l : left) {
      for (uint16_t r : right) {
        a.front() = l;
        b.back() = r;
        Node* mid = BuildHmmPath(from, a, share, arc_boost, nullptr);
        CloseWord(BuildHmmPath(mid, b, share, arc_boost, nullptr), to, word_id);
      }
    }
    return;
  }
  const uint16_t sil = SilId();
  std::vector<uint16_t> x;
  // The main path takes the first context of each list, or silence when the list is empty.
  x.push_back(left.empty() ? sil : left[0]);
  for (int32_t i = 0; i < n; ++i) x.push_back(phone(i));
  x.push_back(right.empty() ? sil : right[0]);
  auto window_at = [&x, width](size_t i) {
    const size_t end = std::min(x.size(), i + width);
    return std::vector<uint16_t>(x.begin() + i, x.begin() + end);
  };
  Node* prev = from;
  Node* after_second = nullptr;
  Node* before_last = nullptr;
  LinkedWfstArc* second_entering = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    LinkedWfstArc* entering = nullptr;
    prev = BuildHmmPath(prev, window_at(i), share, arc_boost, &entering);
    // Remembers where the alternative starts rejoin and where the alternative ends branch off. For
    // three phones both are the same node, the one after the second phone.
    if (i == 1) {
      after_second = prev;
      second_entering = entering;
    }
    if (i == n - 2) before_last = prev;
  }
  CloseWord(prev, to, word_id);
  // Without phones there is no first or last window to vary, and before_last is still null.
  if (n == 0) return;
  // Counting starts at 1 because left[0] is already on the main path.
  for (size_t k = 1; k < left.size(); ++k) {
    std::vector<uint16_t> window = window_at(0);
    window.front() = left[k];
    Node* end = BuildHmmPath(from, window, share, arc_boost, nullptr);
    if (second_entering != nullptr) {
      // Copies the labels and weight of the arc that enters the second phone's last node, so the
      // alternative start merges into the main path there.
      linked_->AddArc(end, after_second, second_entering->input_label,
                      second_entering->output_label, second_entering->weight);
    }
  }
  for (size_t k = 1; k < right.size(); ++k) {
    // These are the last width entries of x, the same window the main path used for its final
    // phone when the half width is 1.
    std::vector<uint16_t> window(x.end() - std::min(x.size(), width), x.end());
    window.back() = right[k];
    CloseWord(BuildHmmPath(before_last, window, share, arc_boost, nullptr), to, word_id);
  }
}

// Only logs, so in this mode BuildWord puts no path between its two nodes.
void GraphBuilder::BuildFullContextLexUnit() {
  DERADUDO_LOG_FROM("Error", "BuildFullContextLexUnit") << "not support the full context ext";
}

// Appends without clearing out, so calls for several words build one list without duplicates, in
// the order first seen.
void GraphBuilder::CollectFirstPhones(const std::string& word, std::vector<uint16_t>* out) const {
  std::unique_ptr<LexUnitIterator> it(lexicon_->GetWordLexUnits(word.c_str()));
  if (!it) return;
  for (; it->Valid(); it->Next()) {
    const LexUnit* unit = it->Value();
    if (unit->num_phones == 0) continue;
    const uint16_t p = static_cast<uint16_t>(unit->phones[0]);
    if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
}

void GraphBuilder::CollectLastPhones(const std::string& word, std::vector<uint16_t>* out) const {
  std::unique_ptr<LexUnitIterator> it(lexicon_->GetWordLexUnits(word.c_str()));
  if (!it) return;
  for (; it->Valid(); it->Next()) {
    const LexUnit* unit = it->Value();
    // An empty pronunciation has no last phone; the index below would be -1.
    if (unit->num_phones == 0) continue;
    const uint16_t p = static_cast<uint16_t>(unit->phones[unit->num_phones - 1]);
    if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
}

}  // namespace deradudo
