#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_OUTPUT_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_OUTPUT_H

#include <fstream>
#include <string>

#include "common/engine_core/base/engine_status_code.h"

namespace deradudo {

// An output file whose stream the caller writes; Open makes the missing
// parent directories and truncates the file.
class FileOutput {
 public:
  FileOutput(const std::string& path, bool binary);
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // kStatusOk, or kStatusOpenFailed after an error naming the path.
  EngineStatusCode Open();
  // A failing close sets the stream's fail bit.
  void Close();

  std::ofstream& Stream() { return stream_; }
  const std::string& path() const { return path_; }

 private:
  bool binary_;
  std::ofstream stream_;
  std::string path_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_OUTPUT_H
