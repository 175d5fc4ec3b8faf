#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_TOKEN_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_TOKEN_H

#include <cstdint>

#include "common/engine_core/kwsr/decoder/wfst.h"

namespace deradudo {

// One partial path of the token-passing search, with the sums keyword
// acceptance needs. Lives in the decoder's block pool.
struct WfstToken {
  float sum_am;      // scaled acoustic scores of the path's emitting arcs
  float sum_max;     // frame maxima over counted pdfs when each token was made
  float sum_sil;     // frame maxima over silence pdfs
  float sum_gbg;     // frame maxima over filler pdfs
  int32_t kw_label;  // last keyword output label on the path, -1 none
  int32_t kw_frame;
  float score;  // renormalised after every frame
  int32_t frame;
  int32_t ref_count;
  WfstArc arc;  // the arc into this token's state
  WfstToken* prev;
  WfstToken* word_link;  // nearest predecessor with an output label, or the first token
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_WFST_TOKEN_H
