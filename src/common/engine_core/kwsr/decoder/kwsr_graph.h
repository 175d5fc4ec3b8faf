#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_GRAPH_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_GRAPH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_params.h"
#include "common/engine_core/kwsr/decoder/wfst.h"

namespace deradudo {

// A compiled keyword graph: the search network with the states, phone sets
// and keywords the decoders need. Stored as "kwsgraph_bin_v001" (the
// network and the phone sections; the keywords travel separately).
class KwsrGraph {
 public:
  // Magnitudes below this count as an unset threshold.
  static constexpr float kUnsetThreshold = 1.1920929e-7f;

  KwsrGraph();
  // Takes ownership of the network.
  KwsrGraph(Wfst* wfst, int32_t last_filler_state, int32_t keyword_end_state, uint16_t sil_phone,
            const std::vector<uint16_t>& filler_phones,
            const std::vector<uint16_t>& exclusive_phones,
            const std::vector<KeywordParams>& keywords);
  virtual ~KwsrGraph();
  KwsrGraph(const KwsrGraph&) = delete;
  KwsrGraph& operator=(const KwsrGraph&) = delete;

  const Wfst* GetWfst() const { return wfst_.get(); }
  // 0, or -1 when the file cannot be opened.
  int Write(const std::string& path) const;
  // 0, or -1 when the file cannot be opened, is not a keyword graph, or
  // holds a section or network that does not read whole; the graph is left
  // as it was on -1.
  int Read(const std::string& path);
  // 0, or 2 for a text that is not a keyword list or holds values of the
  // wrong type.
  int ResetKeywordListParams(const std::string& json);
  int SetDefaultWfstThresholds(float t1, float t2);
  int SetDefaultUnitThresholds(float t1, float t2);
  int SetThresholdsFromAverage(const std::vector<KeywordParams>& base, float offset1,
                               float offset2);

  int32_t keyword_end_state() const { return keyword_end_state_; }
  int32_t last_filler_state() const { return last_filler_state_; }
  int32_t sil_entry_state() const { return sil_entry_state_; }
  uint16_t sil_phone() const { return sil_phone_; }
  const std::vector<uint16_t>& filler_phones() const { return filler_phones_; }
  const std::vector<uint16_t>& exclusive_phones() const { return exclusive_phones_; }
  std::vector<std::vector<int32_t>>& keyword_first_pdfs() { return keyword_first_pdfs_; }
  std::vector<KeywordParams>& keywords() { return keywords_; }
  const std::vector<int32_t>& word_to_keyword() const { return word_to_keyword_; }

 private:
  void BuildWordToKeyword();

  std::unique_ptr<Wfst> wfst_;
  int32_t keyword_end_state_ = 0;
  int32_t last_filler_state_ = 0;
  int32_t sil_entry_state_ = 1;
  uint16_t sil_phone_ = 0xFFFF;
  std::vector<uint16_t> filler_phones_;
  std::vector<uint16_t> exclusive_phones_;
  std::vector<std::vector<int32_t>> keyword_first_pdfs_;
  std::vector<KeywordParams> keywords_;
  std::vector<int32_t> word_to_keyword_;
};

float AverageThreshold1(const std::vector<KeywordParams>& keywords);
float AverageThreshold2(const std::vector<KeywordParams>& keywords);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_GRAPH_H
