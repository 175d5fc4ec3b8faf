// A recognizer option file and the feature rows of a pass-through front
// end: the input up to the first NUL is the option text (the recognizer's
// and the front end's keys), the rest is pushed as float rows in pieces
// whose sizes the input also picks. Nothing may crash, read or write out of
// bounds, or keep more frames than were pushed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/recognizer/kwsr_recognizer_options.h"
#include "common/engine_core/kwsr/recognizer/pass_by_frond_end.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return true;
  }();
  (void)quiet;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t text_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), text_size);

  std::istringstream options(text);
  deradudo::KwsrRecognizerOptions o;
  deradudo::ReadKwsrOptionsStream(options, "res", &o);

  // The front end reads its options from a file, where all four keys count.
  struct TempFile {
    ~TempFile() { unlink(path.c_str()); }
    std::string path = "/tmp/fuzz_kwsr_config_" + std::to_string(getpid()) + ".cfg";
  };
  static const TempFile temp;
  const std::string& path = temp.path;
  {
    std::ofstream file(path, std::ios::trunc);
    file << text;
  }
  deradudo::PassByFrondEnd fe("PassByFrondEnd");
  if (fe.InitFromFile(path) != 0 || fe.FeatureDim() > 4096) return 0;
  if (nul == nullptr) return 0;
  const uint8_t* rows = nul + 1;
  size_t left = size - text_size - 1;
  deradudo::xnnFloatRuntimeMatrix m;
  uint64_t pushed = 0;
  while (left > 1) {
    // One byte picks the piece's size in floats, the rest is the piece.
    const size_t want = static_cast<size_t>(rows[0]) * 4;
    const size_t n = want < left - 1 ? want : left - 1;
    const int32_t quantization = (rows[0] & 1) ? 3 : 9999;
    fe.PushAudio(reinterpret_cast<const int16_t*>(rows + 1), static_cast<int32_t>(n), quantization);
    pushed += n / 4 + 1;  // every frame brings at least one new value
    fe.PeekFeatures(3, m);
    fe.ReadFeatures(2, m);
    rows += 1 + n;
    left -= 1 + n;
  }
  if (fe.NumFramesReady() > pushed) __builtin_trap();
  return 0;
}
