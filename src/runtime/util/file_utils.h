#ifndef REDEZUR_RUNTIME_UTIL_FILE_UTILS_H
#define REDEZUR_RUNTIME_UTIL_FILE_UTILS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace redezur {

// A file handle for dumps that several threads may share.
class FileUtils {
 public:
  FileUtils() = default;
  ~FileUtils();
  FileUtils(const FileUtils&) = delete;
  FileUtils& operator=(const FileUtils&) = delete;

  // 0, -1 empty path, -2 empty mode, -3 the file cannot be opened.
  int Open(std::string path, std::string mode);
  // Bytes written, -1 no open file, -2 nothing to write.
  int64_t Write(const void* data, size_t length);
  // fclose's result, or -1 when no file is open.
  int Close();
  bool IsOpen();
  // The open file's path, or empty when none is open.
  std::string OpenPath();

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_FILE_UTILS_H
