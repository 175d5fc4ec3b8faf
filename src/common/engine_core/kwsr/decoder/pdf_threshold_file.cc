/*
 * Loads per-pdf thresholds from a text file over values the caller has already set. A line must
 * split into exactly two fields, an id and a number; otherwise it is logged and the loop goes on,
 * so one bad entry leaves the others in force. The whole table, presets included, is range-checked
 * at the end, and that check only warns.
 */
#include "common/engine_core/kwsr/decoder/pdf_threshold_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/text_split.h"

namespace deradudo {
namespace {

constexpr int kLineBytes = 1024;

// One line without its "\n" / "\r\n" / "\r"; false at the end of the file.
bool ReadTextLine(FILE* file, char* buffer, int size) {
  if (std::fgets(buffer, size, file) == nullptr) return false;
  size_t n = std::strlen(buffer);
  // fgets stores at most size - 1 characters, 1023 for the buffer used here, so this length means
  // the buffer was filled.
  if (static_cast<int>(n) == size - 1) {
    // The text as it has always been printed, its "%d" unfilled.
    DERADUDO_LOG_FROM("Warning", "ReadTextLine")
        << "input line too long (max. %d characters allowed";
  }
  if (n > 0 && buffer[n - 1] == '\r') {
    buffer[--n] = '\0';
  } else if (n > 0 && buffer[n - 1] == '\n') {
    buffer[--n] = '\0';
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  }
  return true;
}

}  // namespace

int32_t ReadPdfidThreshold(const std::string& path, int32_t num_pdfs,
                           std::vector<float>* thresholds) {
  if (path.empty()) return 0;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    DERADUDO_LOG_FROM("Error", "ReadPdfidThreshold") << "open file fail" << path;
    return -1;
  }
  char line[kLineBytes];
  while (ReadTextLine(file, line, kLineBytes) && line[0] != '\0') {
    std::vector<std::string> pieces;
    SplitStringToVector(line, " \t", true, &pieces);
    if (pieces.size() != 2) {
      DERADUDO_LOG_FROM("Error", "ReadPdfidThreshold") << "more than 2 field: " << line;
      continue;
    }
    const int32_t pdf = std::atoi(pieces[0].c_str());
    const float value = static_cast<float>(std::atof(pieces[1].c_str()));
    if (pdf >= 0 && pdf < num_pdfs) {
      (*thresholds)[pdf] = value;
    } else {
      DERADUDO_LOG_FROM("Error", "ReadPdfidThreshold")
          << "am numpdf num=" << num_pdfs << ", index is " << pdf << ", model maybe is not match";
    }
  }
  std::fclose(file);
  for (int32_t i = 0; i < num_pdfs; ++i) {
    const float v = (*thresholds)[i];
    // The second test is negated so that a NaN is reported too. For example 0.2 and -1.5 are
    // logged, while -1 and 0 pass.
    if (v > 0.0f || !(v >= -1.0f)) {
      DERADUDO_LOG_FROM("Warning", "ReadPdfidThreshold")
          << "the threshold1 valid value is (-1,0)," << i << "-th pdfid threshold is " << v;
    }
  }
  return 0;
}

}  // namespace deradudo
