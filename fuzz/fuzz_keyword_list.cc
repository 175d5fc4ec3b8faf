// Keyword-list JSON: no text, whatever its value types, may throw out of
// the readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_list.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    std::freopen("/dev/null", "w", stdout);  // the reader prints each keyword's type
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<deradudo::KeywordParams> keywords;
  deradudo::ReadJson(text.c_str(), &keywords);
  deradudo::ResetKeywordListParams(text, &keywords);
  deradudo::KeywordVecToJson(keywords);
  return 0;
}
