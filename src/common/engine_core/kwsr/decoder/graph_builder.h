#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_GRAPH_BUILDER_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_GRAPH_BUILDER_H

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/engine_core/kaldi/acoustic_model.h"
#include "common/engine_core/kwsr/decoder/keyword_params.h"
#include "common/engine_core/kwsr/decoder/kwsr_graph.h"
#include "common/engine_core/kwsr/decoder/linked_wfst.h"
#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

namespace deradudo {

// How phones at word edges get their context in the keyword network.
enum CdPhoneExtMode : int32_t {
  kCdPhoneExtNone = 0,    // context-independent phones
  kSilContextHypExt = 1,  // triphones padded with silence at the word edges
  kApproxCdPhoneExt = 2,  // triphones whose outer contexts come from the neighbours
  kFullContextExt = 3,    // recognised, refused
};

// The exact texts map to modes 1..3; everything else is mode 0.
CdPhoneExtMode ParseCdPhoneExtMode(const std::string& text);

// The recognizer options a build reads.
struct GraphBuilderOptions {
  std::string fillers_cdphone_ext;
  std::string keyword_cdphone_ext_opt;
  float sil_am_boost = 0.0f;
  float sil_lm_boost = 0.0f;
};

// One keyword or filler while a build runs.
struct KeywordRecord {
  KeywordParams params;
  std::vector<std::string> words;
  int32_t word_id = -1;
};

// Compiles keyword and filler lists into a keyword graph over the phone
// set, the lexicon and the HMM acoustic model: a start state with silence
// and filler loops, and one path per keyword into a common end state that
// returns to the start. Input labels are transition ids, output labels
// word ids.
class GraphBuilder {
 public:
  GraphBuilder(const std::string& lexicon_path, const std::string& phone_set_path,
               const std::string& am_base_name, float acoustic_scale);
  // The names (pack entries) are those load_failure() gives.
  GraphBuilder(std::istream& lexicon, std::istream& phone_set, std::istream& tree,
               std::istream& model, float acoustic_scale,
               const std::string& lexicon_name = "stream",
               const std::string& phone_set_name = "stream");
  ~GraphBuilder();
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  // A new graph owned by the caller, or null (no acoustic model, or a list
  // that does not read). The acoustic model's errors (a phone window it
  // cannot map) pass through.
  KwsrGraph* Build(std::istream& keywords, std::istream& fillers,
                   const std::string& exclusive_phones, const GraphBuilderOptions& options);

  // 0, or 2 for a stream that is not good, a text that does not parse, a
  // document without a "word_list" array or an entry with a value of the
  // wrong type.
  static int LoadKeywordList(std::istream& is, std::vector<KeywordRecord>* records,
                             std::vector<KeywordParams>* params, bool normalize);
  static void NormalizeKeywordNames(std::vector<KeywordParams>* params);

  // 0 when the phone set and the lexicon were read and hold something; else
  // kStatusReadFailed, and load_failure() names the file and what is wrong.
  // A builder without them compiles keywords into paths that never end.
  int32_t load_status() const { return load_status_; }
  const std::string& load_failure() const { return load_failure_; }

  const PhoneSet& phone_set() const { return phone_set_; }
  const AcousticModel* acoustic_model() const { return am_.get(); }
  CdPhoneExtMode filler_mode() const { return filler_mode_; }
  CdPhoneExtMode keyword_mode() const { return keyword_mode_; }
  const std::vector<std::vector<int32_t>>& keyword_first_pdfs() const {
    return keyword_first_pdfs_;
  }
  std::vector<uint16_t> ParseExclusivePhones(const std::string& text) const;

 private:
  using Node = LinkedWfstNode;

  void BuildWordSymbolTable(std::vector<KeywordRecord>* keywords,
                            std::vector<KeywordRecord>* fillers);
  void BuildKeyword(Node* from, Node* to, const KeywordRecord& record, CdPhoneExtMode mode);
  std::vector<uint16_t> CollectFillerPhones(const std::vector<KeywordRecord>& fillers) const;
  void ComputeKeywordFirstPdfs(const std::vector<KeywordRecord>& keywords);
  uint16_t SilId() const;
  void CheckLoaded(int32_t phone_status, const std::string& phone_name, int32_t lexicon_status,
                   const std::string& lexicon_name);

  // Word and phone expansion (graph_builder_word.cc).
  Node* BuildWord(Node* from, Node* to, const std::string& word, int32_t word_id,
                  const std::vector<uint16_t>& left, const std::vector<uint16_t>& right,
                  CdPhoneExtMode mode, float spread_boost, float arc_boost);
  Node* BuildHmmPath(Node* from, const std::vector<uint16_t>& window, float share, float arc_boost,
                     LinkedWfstArc** last_entering);
  Node* BuildPhone(Node* from, uint16_t phone, float share, float arc_boost);
  void BuildCiLexUnit(Node* from, Node* to, const LexUnit& unit, int32_t word_id, float spread,
                      float arc_boost);
  void BuildSilContextLexUnit(Node* from, Node* to, const LexUnit& unit, int32_t word_id,
                              float spread, float arc_boost);
  void BuildApproxCdPhoneLexUnit(Node* from, Node* to, const LexUnit& unit, int32_t word_id,
                                 const std::vector<uint16_t>& left,
                                 const std::vector<uint16_t>& right, float spread, float arc_boost);
  void BuildFullContextLexUnit();
  void CollectFirstPhones(const std::string& word, std::vector<uint16_t>* out) const;
  void CollectLastPhones(const std::string& word, std::vector<uint16_t>* out) const;
  void CloseWord(Node* from, Node* to, int32_t word_id);
  // A new node whose id is its creation index.
  Node* NewNode();

  PhoneSet phone_set_;
  std::unique_ptr<SortedPronunciationLexicon> lexicon_;
  float acoustic_scale_;
  float sil_am_boost_ = 0.0f;
  float sil_lm_boost_ = 0.0f;
  std::unique_ptr<AcousticModel> am_;
  std::unique_ptr<LinkedWfst> linked_;
  CdPhoneExtMode filler_mode_ = kCdPhoneExtNone;
  CdPhoneExtMode keyword_mode_ = kCdPhoneExtNone;
  std::vector<std::vector<int32_t>> keyword_first_pdfs_;
  std::unordered_map<std::string, int32_t> word_table_;
  std::vector<HmmStateInfo> hmm_scratch_;
  int32_t load_status_ = 0;
  std::string load_failure_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_GRAPH_BUILDER_H
