#include "common/engine_core/base/file_input.h"

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

FileInput::FileInput(const std::string& path, bool binary) : binary_(binary), path_(path) {}

FileInput::~FileInput() { Close(); }

bool FileInput::OpenStream() {
  if (stream_.is_open()) {
    stream_.close();
  }
  stream_.clear();
  std::ios::openmode mode = std::ios::in;
  if (binary_) {
    mode |= std::ios::binary;
  }
  stream_.open(path_, mode);
  return stream_.is_open();
}

EngineStatusCode FileInput::Open() {
  if (OpenStream()) {
    return kStatusOk;
  }
  DERADUDO_LOG("Warning") << "unable to open the input file: \"" << path_ << "\"";
  return kStatusOpenFailed;
}

void FileInput::OpenOrFail() {
  if (!OpenStream()) {
    DERADUDO_LOG("Error") << "unable to open the input file: \"" << path_ << "\"";
  }
}

void FileInput::Close() {
  if (stream_.is_open()) {
    stream_.close();
  }
}

}  // namespace deradudo
