#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_INPUT_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_INPUT_H

#include <fstream>
#include <string>

#include "common/engine_core/base/engine_status_code.h"

namespace deradudo {

// An input file whose stream the caller reads; nothing is opened until Open.
class FileInput {
 public:
  FileInput(const std::string& path, bool binary);
  ~FileInput();
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  // kStatusOk, or kStatusOpenFailed after a warning naming the path.
  EngineStatusCode Open();
  // The same open, the failure logged as an error.
  void OpenOrFail();
  // A failing close sets the stream's fail bit.
  void Close();

  std::ifstream& Stream() { return stream_; }
  const std::string& path() const { return path_; }

 private:
  bool OpenStream();

  bool binary_;
  std::ifstream stream_;
  std::string path_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_INPUT_H
