#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_DECODER_SET_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_DECODER_SET_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/decoder.h"
#include "common/engine_core/kwsr/decoder/keyword_result.h"
#include "common/engine_core/kwsr/recognizer/kwsr_recognizer_options.h"

namespace deradudo {

class AcousticModel;
class AcousticModelScorer;
class FrontEnd;
class KwsrGraph;
class PhoneSet;

// The decoder of one loaded grammar (one language-model tag) with the
// detections it made this utterance. The pointers other than the decoder
// are the recognizer's, borrowed.
struct DecoderSet {
  DecoderSet() = default;
  ~DecoderSet();
  DecoderSet(const DecoderSet&) = delete;
  DecoderSet& operator=(const DecoderSet&) = delete;

  // Deletes every detection and empties both lists.
  void ClearDetections();

  const KwsrRecognizerOptions* options = nullptr;
  FrontEnd* front_end = nullptr;
  const AcousticModel* am = nullptr;
  const PhoneSet* phones = nullptr;
  AcousticModelScorer* scorer = nullptr;
  std::unique_ptr<Decoder> decoder;  // null while the grammar is unloaded
  const KwsrGraph* graph = nullptr;  // the grammar's graph the decoder searches
  KeywordResultList detections;      // owned
  std::vector<KeywordResult*> scored;
  bool active = true;
  std::string tag;
  // Detections of the list the confidence pass has handled.
  size_t handled = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_DECODER_SET_H
