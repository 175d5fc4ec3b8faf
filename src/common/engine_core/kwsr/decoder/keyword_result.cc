/*
 * Writes a detected keyword to a stream, either as labelled text with one line per segment or as a
 * single line of bare numbers. The number line draws on a small statistics function over the
 * segments' am_maxam scores. Both printers only read the result and hand the stream back for
 * chaining.
 */
#include "common/engine_core/kwsr/decoder/keyword_result.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace deradudo {

std::ostream& KeywordResult::Print(std::ostream& os) const {
  os << "\t[" << start_time << "~" << end_time << "], "
     << "keyword:" << keyword;
  os << "  "
     << "type:" << type << "  "
     << "is_main:" << (is_main ? "true" : "false");
  os << "  "
     << "cc_confidence:" << cc_confidence << "  "
     << "cc_threshold:" << cc_threshold << "  "
     << "pduration:" << pduration << "  "
     << "pam:" << pam;
  os << " "
     << "pam_maxam:" << pam_maxam << "  "
     << "pam_sil:" << pam_sil << "  "
     << "pam_gbg:" << pam_gbg << "  "
     << "psil_gbg:" << psil_gbg << "\n";
  for (const KeywordSegment& s : segments) {
    os << "\t\t"
       << "(" << s.start_time << "~" << s.end_time << "] "
       << "segment:" << s.name << " duration:" << s.duration << " rel_duration:" << s.rel_duration
       << " am:" << s.am << " am_maxam:" << s.am_maxam << " am_sil:" << s.am_sil
       << " am_gbg:" << s.am_gbg << " sil_gbg:" << s.sil_gbg << "\n";
  }
  return os;
}

SegmentMaxamStats ComputeSegmentMaxamStats(const std::vector<KeywordSegment>& segments) {
  // Starts from the opposite extremes so the first segment replaces both. lowest() is needed for
  // the maximum, since min() is the smallest positive float and would hide negative scores.
  SegmentMaxamStats stats{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max(),
                          0.0f, 0.0f};
  float sum = 0.0f;
  for (const KeywordSegment& s : segments) {
    stats.max = std::max(stats.max, s.am_maxam);
    stats.min = std::min(stats.min, s.am_maxam);
    sum += s.am_maxam;
  }
  const float count = static_cast<float>(segments.size());
  stats.mean = segments.empty() ? 0.0f : sum / count;
  double squares = 0.0;
  for (const KeywordSegment& s : segments) {
    const double d = s.am_maxam - stats.mean;
    squares += d * d;
  }
  // Divides by the full count: scores 1 and 3 have mean 2 and squares summing to 2, which gives 1.
  // A single segment gives 0.
  stats.stddev = std::sqrt(static_cast<float>(squares) / count);
  return stats;
}

std::ostream& KeywordResult::PrintScoreStats(std::ostream& os) const {
  os << "\t";
  for (float v : {end_time, pduration, pam, pam_maxam, pam_sil, pam_gbg, psil_gbg}) {
    os << v << " ";
  }
  // The number of columns depends on the keyword. Others get 7 values plus these 4, so 11 in
  // total, while a main keyword gets 7 more per segment, so 21 with two segments.
  if (!is_main) {
    const SegmentMaxamStats stats = ComputeSegmentMaxamStats(segments);
    os << stats.max << " " << stats.min << " " << stats.mean << " " << stats.stddev << " ";
  } else {
    for (const KeywordSegment& s : segments) {
      for (float v :
           {s.duration, s.rel_duration, s.am, s.am_maxam, s.am_sil, s.am_gbg, s.sil_gbg}) {
        os << v << " ";
      }
    }
  }
  os << "\n";
  return os;
}

// Nulls only the pointer passed in. A copy held elsewhere, such as in a KeywordResultList, is left
// pointing at freed memory and must be removed by the caller.
void DeleteKeywordResult(KeywordResult** result) {
  if (result == nullptr) return;
  delete *result;
  *result = nullptr;
}

}  // namespace deradudo
