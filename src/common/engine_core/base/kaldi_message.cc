#include "common/engine_core/base/kaldi_message.h"

#include <cstring>
#include <stdexcept>

#include "runtime/log/log_macros.h"

namespace deradudo {

namespace {

constexpr const char* kTag = "KaldiMessage";

// "dir/file.cc" of "/any/path/dir/file.cc".
const char* LastDirAndFile(const char* file) {
  if (file == nullptr) {
    return "";
  }
  const char* last = strrchr(file, '/');
  if (last == nullptr) {
    return file;
  }
  const char* p = last;
  while (p > file && p[-1] != '/') {
    --p;
  }
  return p;
}

}  // namespace

KaldiMessage::KaldiMessage(const char* severity, const char* function, const char* file, int line) {
  stream_ << severity << " (" << (function ? function : "") << "():" << LastDirAndFile(file) << ':'
          << line << ") ";
}

KaldiMessage KaldiMessage::BeginError(const char* function, const char* file, int line) {
  return KaldiMessage("ERROR", function, file, line);
}

KaldiMessage KaldiMessage::BeginWarning(const char* function, const char* file, int line) {
  return KaldiMessage("WARNING", function, file, line);
}

void KaldiMessage::EndError() {
  const std::string text = stream_.str();
  // The host's stderr is not ours: the text goes to the library's log.
  RZ_LOGE(kTag, "%s", text.c_str());
  // Thrown even while another exception unwinds: a reader catches it itself,
  // and one that escapes a destructor ends the process as an abort would.
  throw std::runtime_error(text);
}

void KaldiMessage::EndWarning() { RZ_LOGW(kTag, "%s", stream_.str().c_str()); }

}  // namespace deradudo
