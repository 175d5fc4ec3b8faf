/*
 * Tears down a grammar's decoder before its detections, and resets the handled count whenever the
 * lists are emptied.
 */
#include "common/engine_core/kwsr/recognizer/decoder_set.h"

namespace deradudo {

DecoderSet::~DecoderSet() {
  decoder.reset();
  ClearDetections();
}

void DecoderSet::ClearDetections() {
  for (KeywordResult*& r : detections) DeleteKeywordResult(&r);
  detections.clear();
  scored.clear();
  handled = 0;
}

}  // namespace deradudo
