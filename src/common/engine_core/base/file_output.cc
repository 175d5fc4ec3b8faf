/*
 * Wraps an ofstream with a path and mode fixed at construction. Open may be called again and then
 * starts the file over from empty; the destructor closes what is still open.
 */
#include "common/engine_core/base/file_output.h"

#include "common/engine_core/base/engine_log.h"
#include "runtime/util/path_utils.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/util/file_output";
}  // namespace

FileOutput::FileOutput(const std::string& path, bool binary) : binary_(binary), path_(path) {}

FileOutput::~FileOutput() { Close(); }

EngineStatusCode FileOutput::Open() {
  // Opening a stream that is already open fails, so the earlier file is closed first.
  if (stream_.is_open()) {
    stream_.close();
  }
  stream_.clear();
  // The result is not looked at here: if a directory is still missing, the open below fails and
  // reports it.
  redezur::MakeParentDirs(path_.c_str());
  std::ios::openmode mode = std::ios::out | std::ios::trunc;
  if (binary_) {
    mode |= std::ios::binary;
  }
  stream_.open(path_, mode);
  if (stream_.is_open()) {
    return kStatusOk;
  }
  DERADUDO_LOG_AT("Error", __func__, kSource) << "unable to open the file: " << path_;
  return kStatusOpenFailed;
}

void FileOutput::Close() {
  if (stream_.is_open()) {
    stream_.close();
  }
}

}  // namespace deradudo
