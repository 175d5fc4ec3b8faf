#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_STATUS_CODE_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_STATUS_CODE_H

namespace deradudo {

// Results of the keyword-graph, network and keyword-list code.
enum KwsrStatusCode {
  kKwsrOk = 0,
  kKwsrFailed = -1,         // a file that does not open or does not read whole
  kKwsrBadKeywordJson = 2,  // a keyword-list text that cannot be used
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KWSR_STATUS_CODE_H
