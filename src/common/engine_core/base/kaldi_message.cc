#include "common/engine_core/base/kaldi_message.h"

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace deradudo {

namespace {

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
  std::cerr << text << '\n';
  std::cerr.flush();
  // Thrown even while another exception unwinds: a reader catches it itself,
  // and one that escapes a destructor ends the process as an abort would.
  throw std::runtime_error(text);
}

void KaldiMessage::EndWarning() {
  std::cerr << stream_.str() << '\n';
  std::cerr.flush();
}

}  // namespace deradudo
