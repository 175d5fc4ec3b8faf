/*
 * Wraps an ifstream with a path and mode fixed at construction. Both public open calls go through
 * OpenStream and differ in how they report a failure; the stream is closed by Close or by the
 * destructor.
 */
#include "common/engine_core/base/file_input.h"

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/util/file_input";
}  // namespace

FileInput::FileInput(const std::string& path, bool binary) : binary_(binary), path_(path) {}

FileInput::~FileInput() { Close(); }

bool FileInput::OpenStream() {
  if (stream_.is_open()) {
    stream_.close();
  }
  // Reading to the end leaves eof and fail bits that closing does not clear, so they are reset
  // before the file is opened again.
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
  DERADUDO_LOG_AT("Warning", __func__, kSource)
      << "unable to open the input file: \"" << path_ << "\"";
  return kStatusOpenFailed;
}

// Nothing is returned, so a caller sees a failed open only in the state of Stream().
void FileInput::OpenOrFail() {
  if (!OpenStream()) {
    DERADUDO_LOG_AT("Error", __func__, kSource)
        << "unable to open the input file: \"" << path_ << "\"";
  }
}

void FileInput::Close() {
  if (stream_.is_open()) {
    stream_.close();
  }
}

}  // namespace deradudo
