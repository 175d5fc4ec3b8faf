#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_PDF_THRESHOLD_FILE_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_PDF_THRESHOLD_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace deradudo {

// Reads "pdf threshold" lines into thresholds[0 .. num_pdfs - 1] (the
// caller sized and preset it). Bad lines and ids are logged and skipped,
// values outside (-1, 0] are logged and kept. 0, or -1 for a file that does
// not open; an empty path is 0 at once. Reading stops at the first empty
// line.
int32_t ReadPdfidThreshold(const std::string& path, int32_t num_pdfs,
                           std::vector<float>* thresholds);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_PDF_THRESHOLD_FILE_H
