/*
 * Lays out a keyword result as the input column of a confidence network. Both layouts start with
 * the same six keyword values, followed by either seven values per segment or four statistics over
 * all segments. The order matters, because the classifier passes the column on as it is.
 */
#include "common/engine_core/kwsr/decoder/confidence_features.h"

namespace deradudo {
namespace {

void KeywordFeatures(const KeywordResult& r, float* out) {
  out[0] = r.pduration;
  out[1] = r.pam;
  out[2] = r.pam_maxam;
  out[3] = r.pam_sil;
  out[4] = r.pam_gbg;
  out[5] = r.psil_gbg;
}

}  // namespace

// Two segments need 6 + 7 * 2 = 20 rows.
size_t WordDependentFeatureCount(const KeywordResult& result) {
  return 6 + 7 * result.segments.size();
}

bool FillWordDependentFeatures(const KeywordResult& result, float* column, size_t rows) {
  if (WordDependentFeatureCount(result) != rows) return false;
  KeywordFeatures(result, column);
  float* out = column + 6;
  for (const KeywordSegment& s : result.segments) {
    *out++ = s.duration;
    *out++ = s.duration / result.pduration;
    *out++ = s.am;
    *out++ = s.am_maxam;
    *out++ = s.am_sil;
    *out++ = s.am_gbg;
    *out++ = s.sil_gbg;
  }
  return true;
}

void FillWordIndependentFeatures(const KeywordResult& result, std::vector<float>* column) {
  // Sized first, because KeywordFeatures writes through a bare pointer and the statistics are
  // stored by index.
  column->assign(kWordIndependentFeatures, 0.0f);
  KeywordFeatures(result, column->data());
  const SegmentMaxamStats stats = ComputeSegmentMaxamStats(result.segments);
  (*column)[6] = stats.max;
  (*column)[7] = stats.min;
  (*column)[8] = stats.mean;
  (*column)[9] = stats.stddev;
}

}  // namespace deradudo
