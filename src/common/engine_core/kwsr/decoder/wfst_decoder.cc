/*
 * Runs a token-passing beam search over the keyword network, one acoustic frame at a time.
 * BeginUtterance seeds the start state; for each frame Decode then expands arcs that consume a
 * frame, follows epsilon arcs, tests for silence, rescales the scores and looks for keywords. Each
 * active state holds one token, the best path into it, and tokens are reference-counted and
 * chained through prev, so a path's history lives as long as something descends from it. The
 * constructor checks the graph once, and BeginUtterance and Decode search only if that check
 * passed.
 */
#include "common/engine_core/kwsr/decoder/wfst_decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/kwsr/decoder/pdf_threshold_file.h"

namespace deradudo {
namespace {

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

double SteadyNowMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so differences between two readings
  // are usable as elapsed time; a single reading means nothing by itself.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

WfstDecoder::WfstDecoder(const WfstDecoderOptions& options, KwsrGraph* graph,
                         const AcousticModel* am, AcousticModelScorer* scorer)
    : opts_(options),
      graph_(graph),
      fst_(graph != nullptr ? graph->GetWfst() : nullptr),
      am_(am),
      scorer_(scorer),
      cur_am_max_(kMinusInf),
      clock_(SteadyNowMs) {
  toks_.SetSize(static_cast<size_t>(std::max(opts_.hash_table_size, 0)));
  token_pool_.reset(new BlockMemPool(static_cast<int32_t>(sizeof(WfstToken)),
                                     std::max(opts_.token_pool_realloc, 1),
                                     BlockMemPool::kFreeList));
  if (am_ == nullptr || scorer_ == nullptr || fst_ == nullptr) {
    DERADUDO_LOG_FROM("Error", "WfstDecoder") << "graph, acoustic model and scorer are required";
    return;
  }
  // The tables below are sized by the model's pdf count, which the tree
  // alone gives; the scorer's outputs bound it.
  const int32_t pdfs = am_->NumPdfs();
  if (pdfs < 0 || static_cast<uint64_t>(pdfs) > scorer_->NumPdfs()) {
    DERADUDO_LOG_FROM("Error", "WfstDecoder")
        << "keyword graph refused: the model has more pdfs than the scorer scores";
    return;
  }
  num_pdfs_ = pdfs;
  const int32_t num_tids = am_->NumTransitionIds();
  // Transition ids start at 1, hence the extra slot. Slot 0 belongs to the epsilon label and keeps
  // pdf -1, which must not reach the scorer; the search skips epsilon arcs before looking up a
  // pdf.
  trans_pdf_.assign(static_cast<size_t>(num_tids) + 1, -1);
  trans_phone_.assign(static_cast<size_t>(num_tids) + 1, 0);
  for (int32_t t = 1; t <= num_tids; ++t) {
    trans_pdf_[t] = am_->TransitionIdToPdf(t);
    trans_phone_[t] = am_->TransitionIdToPhone(t);
  }
  pdf_threshold1_.assign(static_cast<size_t>(num_pdfs_) + 1, 0.0f);
  // Pdfs that the file does not name keep -1, and the one slot past the last pdf stays 0. With 3
  // pdfs and no file the table is -1, -1, -1, 0.
  std::fill(pdf_threshold1_.begin(), pdf_threshold1_.begin() + num_pdfs_, -1.0f);
  ReadPdfidThreshold(opts_.pdfid_threshold1_file, num_pdfs_, &pdf_threshold1_);
  const WfstSymbolTable* words = fst_->OutputSymbols();
  const WfstSymbolTable::Entry* sb = words != nullptr ? words->Find("<SB>") : nullptr;
  // -1 matches no arc, because CheckGraph refuses negative output labels.
  sb_label_ = sb != nullptr ? sb->second : -1;
  if (opts_.kws_mode) MarkSenoneType();
  if (opts_.debug_mode && !opts_.am_score_file.empty()) {
    score_file_ = std::fopen(opts_.am_score_file.c_str(), "w+");
  }
  // The first keyword alone decides this for the whole decoder, and it is read once, here.
  dynamic_enabled_ = !graph_->keywords().empty() && graph_->keywords()[0].enable_dynamic_thresh;
  // This comes last, so an early return above never reaches the point where the graph is accepted.
  valid_ = CheckGraph();
}

WfstDecoder::~WfstDecoder() {
  ClearTokens();
  if (score_file_ != nullptr) std::fclose(score_file_);
  // Records still waiting own their results, which have to be freed here.
  for (PendingRecord& record : pending_) DeleteKeywordResult(&record.result);
}

// The search indexes states, arcs and transition tables without bounds checks and relies on what
// is tested here. With 10 transition ids, for example, input labels 0 to 10 pass and 11 is
// refused. Without a word table output labels have no upper limit, which KeywordOfLabel copes with
// by checking its own range.
bool WfstDecoder::CheckGraph() const {
  const int64_t states = fst_->NumStates();
  const int32_t num_tids = am_->NumTransitionIds();
  const WfstSymbolTable* words = fst_->OutputSymbols();
  auto fail = [](const std::string& what) {
    DERADUDO_LOG_FROM("Error", "WfstDecoder") << "keyword graph refused: " << what;
    return false;
  };
  if (states == 0 || fst_->Start() < 0 || fst_->Start() >= states) return fail("no start state");
  for (int64_t i = 0; i < fst_->NumArcs(); ++i) {
    const WfstArc& arc = fst_->GetArc(i);
    if (arc.input_label < 0 || arc.input_label > num_tids) {
      return fail("input label " + std::to_string(arc.input_label) + " is no transition id");
    }
    if (arc.output_label < 0 || (words != nullptr && arc.output_label >= words->NumSymbols())) {
      return fail("output label " + std::to_string(arc.output_label) + " has no symbol");
    }
    if (arc.next_state < 0 || arc.next_state >= states) return fail("arc to a missing state");
  }
  for (int64_t i = 0; i < fst_->NumFinals(); ++i) {
    if (fst_->Finals()[i] < 0 || fst_->Finals()[i] >= states) return fail("missing final state");
  }
  for (int32_t s : {graph_->keyword_end_state(), graph_->sil_entry_state()}) {
    if (s < 0 || s >= states) return fail("keyword end or silence state outside the network");
  }
  return true;
}

void WfstDecoder::MarkSenoneType() {
  if (graph_->filler_phones().empty()) {
    DERADUDO_LOG_FROM("Warning", "MarkSenoneType")
        << "garbage phone set size is zero, cannot cal cc confidence for kws, make sure you "
           "want alignment mode";
  }
  senones_.assign(static_cast<size_t>(num_pdfs_), SenoneMark{true, false, false});
  const auto& exclusive = graph_->exclusive_phones();
  const auto& fillers = graph_->filler_phones();
  // Several transition ids may share a pdf, so the marks add up: one exclusive phone is enough to
  // take the pdf out of the overall maximum, and one silence or filler phone is enough to set that
  // mark. The order of the ids does not matter.
  for (size_t t = 1; t < trans_pdf_.size(); ++t) {
    const int32_t p = trans_pdf_[t];
    const int32_t h = trans_phone_[t];
    if (p < 0 || p >= num_pdfs_) continue;
    if (std::find(exclusive.begin(), exclusive.end(), h) != exclusive.end()) {
      senones_[p].counted = false;
    }
    if (h == graph_->sil_phone()) senones_[p].silence = true;
    if (std::find(fillers.begin(), fillers.end(), h) != fillers.end()) senones_[p].filler = true;
  }
}

int32_t WfstDecoder::KeywordOfLabel(int32_t label) const {
  const auto& map = graph_->word_to_keyword();
  // Labels beyond the map are ordinary words, not errors, and give -1 just like labels with no
  // keyword.
  if (label < 0 || static_cast<size_t>(label) >= map.size()) return -1;
  return map[label];
}

bool WfstDecoder::IsKeywordLabel(int32_t label) const {
  return label != -1 && KeywordOfLabel(label) != -1;
}

// Extends a path by one arc. The new token starts with one reference, which belongs to the caller,
// who must store it in a list or release it; it also takes a reference on prev. The running sums
// add the am_ members as they stand, so those must be set for the current frame, or zeroed for
// epsilon arcs, before this is called.
WfstToken* WfstDecoder::NewToken(WfstToken* prev, const WfstArc& arc, int32_t frame, float ac) {
  void* block = token_pool_->Alloc();
  std::memset(block, 0, sizeof(WfstToken));
  WfstToken* t = new (block) WfstToken();
  t->arc = arc;
  t->frame = frame;
  t->ref_count = 1;
  t->prev = prev;
  const bool keyword_arc = IsKeywordLabel(arc.output_label);
  if (prev == nullptr) {
    t->sum_am = ac;
    t->sum_max = am_max_;
    t->sum_sil = am_sil_;
    t->sum_gbg = am_gbg_;
    t->kw_label = -1;
    t->kw_frame = -1;
    t->score = arc.weight + ac;
    t->word_link = nullptr;
  } else {
    prev->ref_count += 1;
    t->sum_am = prev->sum_am + ac;
    t->sum_max = prev->sum_max + am_max_;
    t->sum_sil = prev->sum_sil + am_sil_;
    t->sum_gbg = prev->sum_gbg + am_gbg_;
    t->score = prev->score + arc.weight + ac;
    // Links to the nearest ancestor that carries a word, or else to the root, so that reading out
    // words skips the tokens between. For a root R followed by A with label 5, then B and C
    // without labels, A links to R, while B and C both link to A.
    t->word_link = (prev->arc.output_label != 0 || prev->prev == nullptr) ? prev : prev->word_link;
    // The latest keyword and its frame are handed down the path until another keyword arc replaces
    // them.
    t->kw_label = keyword_arc ? arc.output_label : prev->kw_label;
    t->kw_frame = keyword_arc ? frame : prev->kw_frame;
  }
  return t;
}

void WfstDecoder::ReleaseToken(WfstToken* token) {
  // Iterative, so a long chain never deepens the stack.
  while (token != nullptr) {
    // A count still above zero means another token or a list uses this one, and with it all its
    // ancestors, so the walk can stop.
    if (--token->ref_count > 0) return;
    // prev is read before the block goes back to the pool. The freed token's reference on prev is
    // then given up by the next round of the loop.
    WfstToken* prev = token->prev;
    token_pool_->Free(token);
    token = prev;
  }
}

void WfstDecoder::ClearTokens() {
  // Both lists are emptied, since each element on either one owns a reference to its token.
  for (Elem* list : {toks_.Clear(), last_toks_}) {
    while (list != nullptr) {
      Elem* next = list->tail;
      ReleaseToken(list->val);
      toks_.Delete(list);
      list = next;
    }
  }
  last_toks_ = nullptr;
}

void WfstDecoder::BeginUtterance() {
  ClearTokens();
  if (scorer_ != nullptr) scorer_->Reset();
  // The first decoded frame becomes 0. The root token below is stamped with -1, which makes a
  // first word start at time 0 in WordsOf.
  num_frame_ = -1;
  score_offset_ = 0.0;
  sil_flags_.clear();
  sil_flags_first_ = 0;
  // The root token copies these into its sums, so values from the last utterance must not linger.
  am_sil_ = am_gbg_ = am_max_ = 0.0f;
  if (!valid_) return;
  const WfstArc first{0, 0, 0.0f, fst_->Start()};
  toks_.Insert(fst_->Start(), NewToken(nullptr, first, -1, 0.0f));
  // With both cutoffs at minus infinity nothing is pruned, and every state that epsilon arcs reach
  // from the start is active before the first frame.
  ProcessNonemitting(kMinusInf, kMinusInf);
  if (dynamic_enabled_) {
    cur_am_max_ = kMinusInf;
    DERADUDO_LOG_FROM("Information", "BeginUtterance")
        << "BeginUtterance:threshold_status_=" << threshold_status_
        << " ,dynamic_thresh_recover_time=" << opts_.kws_recover_time;
  }
}

void WfstDecoder::ComputeFrameMaxima() {
  // A class with no pdf stays at minus infinity. The marks read below are filled by
  // MarkSenoneType, which, like this method, is called only in kws_mode.
  am_sil_ = am_gbg_ = am_max_ = kMinusInf;
  for (int32_t p = 0; p < num_pdfs_; ++p) {
    const float s = scorer_->GetScore(num_frame_, p) * opts_.acoustic_scale;
    const SenoneMark& mark = senones_[p];
    if (mark.silence) am_sil_ = std::max(am_sil_, s);
    if (mark.filler) am_gbg_ = std::max(am_gbg_, s);
    if (mark.counted) am_max_ = std::max(am_max_, s);
  }
}

void WfstDecoder::Decode(const xnnFloatRuntimeMatrix* /*features*/, int32_t frames,
                         KeywordResultList* results) {
  if (!valid_) return;
  if (dynamic_enabled_) TryChangeThreshold();
  for (int32_t i = 0; i < frames; ++i) {
    // The tokens of the previous frame become the source list and toks_ starts empty for the new
    // frame.
    last_toks_ = toks_.Clear();
    num_frame_ += 1;
    if (opts_.kws_mode) ComputeFrameMaxima();
    if (opts_.debug_mode && score_file_ != nullptr) {
      for (int32_t p = 0; p < num_pdfs_; ++p) {
        std::fprintf(score_file_, "[%2.4f] ", scorer_->GetScore(num_frame_, p));
      }
      std::fprintf(score_file_, "\n");
    }
    float next_cutoff = kMinusInf;
    float filler_cutoff = kMinusInf;
    ProcessEmitting(&next_cutoff, &filler_cutoff);
    // Epsilon arcs are followed from the tokens the emitting step has just placed, under the same
    // two cutoffs, so this cannot run first.
    ProcessNonemitting(next_cutoff, filler_cutoff);
    const bool silence = SilenceTest();
    StoreSilenceFlag(num_frame_, silence);
    if (opts_.fast_wuw_tail_sil_frm_num != 0) {
      // Only records already waiting get this frame's flag; DetectKeyword runs later in the round.
      for (PendingRecord& record : pending_) record.flags.push_back(silence);
    }
    // Rescaling comes before detection, so DetectKeyword sees scores whose best is 0.
    Normalize();
    DetectKeyword(results, false);
  }
}

// Picks the score below which last frame's tokens are not expanded. The beam sets it first;
// max_active can raise it and min_active can lower it. adaptive_beam returns the resulting width,
// which the caller applies to the new frame. An empty list leaves best null.
float WfstDecoder::GetCutoff(Elem* list, size_t* count, Elem** best, float* adaptive_beam) {
  float best_score = kMinusInf;
  size_t n = 0;
  *best = nullptr;
  // With no limits on the number of tokens the beam alone decides, and the scores need not be
  // copied.
  if (opts_.min_active == 0 && opts_.max_active == std::numeric_limits<int32_t>::max()) {
    for (Elem* e = list; e != nullptr; e = e->tail, ++n) {
      if (*best == nullptr || e->val->score > best_score) {
        best_score = e->val->score;
        *best = e;
      }
    }
    *count = n;
    *adaptive_beam = opts_.global_beam;
    return best_score - opts_.global_beam;
  }
  tmp_array_.clear();
  for (Elem* e = list; e != nullptr; e = e->tail, ++n) {
    tmp_array_.push_back(e->val->score);
    if (*best == nullptr || e->val->score > best_score) {
      best_score = e->val->score;
      *best = e;
    }
  }
  *count = n;
  const float beam_cutoff = best_score - opts_.global_beam;
  float cutoff;
  if (static_cast<size_t>(opts_.max_active) < n) {
    // nth_element reorders only the copied scores. With scores 0, -2, -4, -20, a beam of 10 and
    // max_active 2, the second best is -2 and the beam gives -10, so the cutoff is -2 and the
    // adaptive beam 2.
    std::nth_element(tmp_array_.begin(), tmp_array_.begin() + (opts_.max_active - 1),
                     tmp_array_.end(), std::greater<float>());
    cutoff = std::max(tmp_array_[opts_.max_active - 1], beam_cutoff);
  } else if (opts_.min_active >= 0 && static_cast<size_t>(opts_.min_active) >= n) {
    cutoff = beam_cutoff;
  } else if (opts_.min_active > 0) {
    // The same scores with a beam of 3 and min_active 3 give -4 for the third best against -3 for
    // the beam; the lower one wins, and the beam widens to 4.
    std::nth_element(tmp_array_.begin(), tmp_array_.begin() + (opts_.min_active - 1),
                     tmp_array_.end(), std::greater<float>());
    cutoff = std::min(tmp_array_[opts_.min_active - 1], beam_cutoff);
  } else {
    cutoff = std::min(best_score, beam_cutoff);
  }
  *adaptive_beam = best_score - cutoff;
  return cutoff;
}

void WfstDecoder::ProcessEmitting(float* next_cutoff, float* filler_cutoff) {
  size_t count = 0;
  Elem* best = nullptr;
  float adaptive_beam = 0.0f;
  const float cutoff = GetCutoff(last_toks_, &count, &best, &adaptive_beam);
  // The table can grow at this point because Decode has just emptied it. With a hash_ratio of 2
  // and 1000 tokens the size asked for is 2000.
  const size_t wanted = static_cast<size_t>(opts_.hash_ratio * static_cast<float>(count));
  if (toks_.Size() < wanted) toks_.SetSize(wanted);
  const int32_t last_filler = graph_->last_filler_state();
  *next_cutoff = kMinusInf;
  *filler_cutoff = kMinusInf;
  // Trying the best token's arcs first gives both cutoffs a good starting value, so weak arcs are
  // turned away before a token is allocated for them. If its best arc reaches -5 and the adaptive
  // beam is 10, next_cutoff starts at -15.
  if (best != nullptr) {
    const WfstToken* tok = best->val;
    const WfstState& state = fst_->GetState(best->key);
    for (int32_t k = 0; k < state.num_arcs; ++k) {
      const WfstArc& arc = fst_->GetArc(state.first_arc + k);
      if (arc.input_label == 0) continue;
      const float s =
          scorer_->GetScore(num_frame_, trans_pdf_[arc.input_label]) * opts_.acoustic_scale +
          tok->score + arc.weight;
      *next_cutoff = std::max(*next_cutoff, s - adaptive_beam);
      if (arc.next_state <= last_filler)
        *filler_cutoff = std::max(*filler_cutoff, s - opts_.gbg_beam);
    }
  }
  for (Elem* e = last_toks_; e != nullptr;) {
    WfstToken* tok = e->val;
    if (tok->score > cutoff) {
      const WfstState& state = fst_->GetState(e->key);
      for (int32_t k = 0; k < state.num_arcs; ++k) {
        const WfstArc& arc = fst_->GetArc(state.first_arc + k);
        if (arc.input_label == 0) continue;
        const float ac =
            scorer_->GetScore(num_frame_, trans_pdf_[arc.input_label]) * opts_.acoustic_scale;
        const float s = ac + (tok->score + arc.weight);
        // The cutoff only rises while the frame is processed, so a later arc meets a stricter test
        // than an earlier one. The negated form also drops a NaN score.
        if (!(s > *next_cutoff)) continue;
        *next_cutoff = std::max(*next_cutoff, s - adaptive_beam);
        // States numbered up to last_filler_state must pass a second cutoff with a beam of its
        // own, gbg_beam, as well as the general one.
        if (arc.next_state <= last_filler) {
          if (s < *filler_cutoff) continue;
          *filler_cutoff = std::max(*filler_cutoff, s - opts_.gbg_beam);
        }
        WfstToken* next = NewToken(tok, arc, num_frame_, ac);
        const int32_t keyword = KeywordOfLabel(arc.output_label);
        // An arc that carries a keyword which is switched off ends the path here, before the token
        // gets into the table.
        if (keyword >= 0 && static_cast<size_t>(keyword) < graph_->keywords().size() &&
            !graph_->keywords()[keyword].activation) {
          ReleaseToken(next);
          continue;
        }
        Elem* slot = toks_.Insert(arc.next_state, next);
        // Insert gives back the element already there when the state is taken. The better token
        // stays and the other is released, so a state keeps one token and one reference; on a tie
        // the earlier one stays.
        if (slot->val != next) {
          if (next->score > slot->val->score) {
            ReleaseToken(slot->val);
            slot->val = next;
          } else {
            ReleaseToken(next);
          }
        }
      }
    }
    Elem* following = e->tail;
    // This drops the list's own reference only. The token lives on if a successor points to it
    // through prev.
    ReleaseToken(tok);
    toks_.Delete(e);
    e = following;
  }
  last_toks_ = nullptr;
}

void WfstDecoder::ProcessNonemitting(float cutoff, float filler_cutoff) {
  // Epsilon arcs consume no frame, so the tokens made here must add nothing to the running sums.
  am_sil_ = am_gbg_ = am_max_ = 0.0f;
  const int32_t last_filler = graph_->last_filler_state();
  queue_.clear();
  for (Elem* e = toks_.GetList(); e != nullptr; e = e->tail) queue_.push_back(e->key);
  // A state is queued again whenever its token improves, so that the gain reaches the states
  // behind it. This comes to an end because Wfst refuses networks whose epsilon cycles add up to a
  // gain.
  while (!queue_.empty()) {
    const int32_t state_id = queue_.back();
    queue_.pop_back();
    Elem* here = toks_.Find(state_id);
    if (here == nullptr) continue;
    WfstToken* tok = here->val;
    if (!(tok->score >= cutoff)) continue;
    const WfstState& state = fst_->GetState(state_id);
    for (int32_t k = 0; k < state.num_arcs; ++k) {
      const WfstArc& arc = fst_->GetArc(state.first_arc + k);
      if (arc.input_label != 0) continue;
      WfstToken* next = NewToken(tok, arc, num_frame_, 0.0f);
      const float s = next->score;
      if (s < cutoff || (arc.next_state <= last_filler && s < filler_cutoff)) {
        ReleaseToken(next);
        continue;
      }
      Elem* slot = toks_.Insert(arc.next_state, next);
      if (slot->val == next) {
        queue_.push_back(arc.next_state);
      } else if (s > slot->val->score) {
        ReleaseToken(slot->val);
        slot->val = next;
        queue_.push_back(arc.next_state);
      } else {
        ReleaseToken(next);
      }
    }
  }
}

bool WfstDecoder::SilenceTest() const {
  float best = kMinusInf;
  const WfstToken* sil = nullptr;
  for (const Elem* e = toks_.GetList(); e != nullptr; e = e->tail) {
    best = std::max(best, e->val->score);
    if (e->key == graph_->sil_entry_state()) sil = e->val;
  }
  // The comparison is strict: with a best score of 0 and a tail_sil_beam of 5, a silence token at
  // -4 counts and one at -5 does not.
  return sil != nullptr && sil->score > best - opts_.tail_sil_beam;
}

void WfstDecoder::Normalize() {
  float best = kMinusInf;
  for (const Elem* e = toks_.GetList(); e != nullptr; e = e->tail) {
    best = std::max(best, e->val->score);
  }
  // With no active tokens best is still minus infinity, and subtracting it would ruin the offset
  // for the remaining frames.
  if (!std::isfinite(best)) return;
  // Shifting every active score by the same amount keeps their order and stops them drifting ever
  // lower over a long stream. Scores of -120 and -123 become 0 and -3, and score_offset_ takes up
  // the -120, which BestFinalScore adds back. Tokens that are only history keep their old values.
  for (Elem* e = toks_.GetList(); e != nullptr; e = e->tail) e->val->score -= best;
  score_offset_ += best;
}

size_t WfstDecoder::NumActiveTokens() const {
  size_t n = 0;
  for (const Elem* e = toks_.GetList(); e != nullptr; e = e->tail) ++n;
  return n;
}

float WfstDecoder::GetKeywordEndtimeOffset(int32_t keyword_index) const {
  const auto& keywords = graph_->keywords();
  if (keyword_index < 0 || static_cast<size_t>(keyword_index) >= keywords.size()) return 0.0f;
  return keywords[keyword_index].endtime_offset;
}

std::string WfstDecoder::OutputSymbol(int32_t label) const {
  const WfstSymbolTable* words = fst_ != nullptr ? fst_->OutputSymbols() : nullptr;
  return words != nullptr ? words->Symbol(label) : std::string();
}

// Returns the best-scoring token standing in a final state, or null when no final state is active,
// in which case final_index is not written. On a tie the final state listed first wins. The token
// is borrowed and may be freed by the next Decode or BeginUtterance.
const WfstToken* WfstDecoder::BestFinalToken(int32_t* final_index) const {
  const WfstToken* best = nullptr;
  if (fst_ == nullptr) return nullptr;
  HashList<WfstToken*>& toks = const_cast<HashList<WfstToken*>&>(toks_);
  for (int64_t i = 0; i < fst_->NumFinals(); ++i) {
    const Elem* e = toks.Find(fst_->Finals()[i]);
    if (e != nullptr && (best == nullptr || e->val->score > best->score)) {
      best = e->val;
      if (final_index != nullptr) *final_index = static_cast<int32_t>(i);
    }
  }
  return best;
}

bool WfstDecoder::BestFinalScore(float* score) const {
  const WfstToken* best = BestFinalToken(nullptr);
  if (best == nullptr) return false;
  *score = static_cast<float>(best->score + score_offset_);
  return true;
}

std::vector<DecoderResultItem> WfstDecoder::WordsOf(const WfstToken* token) const {
  std::vector<DecoderResultItem> words;
  // The root has no word_link, so it ends the walk and yields no word.
  for (const WfstToken* t = token; t != nullptr && t->word_link != nullptr; t = t->word_link) {
    // Only the token passed in can lack a word here, as each link leads to a token with a word or
    // to the root.
    if (t->arc.output_label == 0 && t->prev != nullptr) continue;
    DecoderResultItem item;
    item.word = OutputSymbol(t->arc.output_label);
    // A word starts one frame after the token it links to. With a frame shift of 0.01, a link at
    // frame 19 and a token at frame 49 give 0.20 to 0.49.
    item.start_time = frame_shift_ * static_cast<float>(t->word_link->frame + 1);
    item.end_time = frame_shift_ * static_cast<float>(t->frame);
    words.push_back(item);
  }
  // The walk runs from the newest word back to the oldest, so the list is turned round to spoken
  // order.
  std::reverse(words.begin(), words.end());
  return words;
}

std::vector<DecoderResultItem> WfstDecoder::GetAlignResult() {
  const WfstToken* best = BestFinalToken(nullptr);
  return best != nullptr ? WordsOf(best) : std::vector<DecoderResultItem>();
}

std::string WfstDecoder::GetAsrResult() {
  // In debug mode every active final state is dumped, not just the best one, and its words appear
  // newest first because the links are followed backwards.
  if (opts_.debug_mode && score_file_ != nullptr && fst_ != nullptr) {
    for (int64_t i = 0; i < fst_->NumFinals(); ++i) {
      const Elem* e = toks_.GetList();
      for (; e != nullptr && e->key != fst_->Finals()[i]; e = e->tail) {
      }
      if (e == nullptr) continue;
      std::fprintf(score_file_, "decode %d-th path\n", static_cast<int>(i));
      for (const WfstToken* t = e->val; t != nullptr && t->word_link != nullptr; t = t->word_link) {
        if (t->arc.output_label == 0 && t->prev != nullptr) continue;
        std::fprintf(score_file_, "(word=%s, score=%f),", OutputSymbol(t->arc.output_label).c_str(),
                     t->score);
      }
      std::fprintf(score_file_, "\n");
    }
  }
  const WfstToken* best = BestFinalToken(nullptr);
  if (best == nullptr) return std::string();
  std::ostringstream os;
  for (const DecoderResultItem& item : WordsOf(best)) {
    os << item.word << "[" << item.start_time << "," << item.end_time << "] ";
  }
  return os.str();
}

void WfstDecoder::ScoreFile(const char* format, ...) {
  if (!opts_.debug_mode || score_file_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(score_file_, format, args);
  va_end(args);
}

}  // namespace deradudo
