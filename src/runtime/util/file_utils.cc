/*
 * Wraps one stdio stream behind a mutex that every method holds throughout, so a write cannot meet
 * a stream being closed or replaced by another thread. file_ alone tells whether a file is open;
 * path_ may outlive it.
 */
#include "runtime/util/file_utils.h"

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr char kTag[] = "FileUtils";
}  // namespace

FileUtils::~FileUtils() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
}

int FileUtils::Open(std::string path, std::string mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both arguments are checked before the current file is closed, so a bad call leaves it open. A
  // failed fopen, in contrast, leaves no file open.
  if (path.empty()) {
    RZ_LOGE(kTag, "filename is empty");
    return -1;
  }
  if (mode.empty()) {
    RZ_LOGE(kTag, "mode is empty");
    return -2;
  }
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
    path_.clear();
  }
  RZ_LOGV(kTag, "file(%s) is opening", path.c_str());
  file_ = fopen(path.c_str(), mode.c_str());
  if (file_ == nullptr) {
    RZ_LOGE(kTag, "open %s failed", path.c_str());
    return -3;
  }
  path_ = path;
  return 0;
}

int64_t FileUtils::Write(const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) {
    RZ_LOGE(kTag, "file(%s) has closed", path_.c_str());
    return -1;
  }
  if (data == nullptr || length == 0) {
    RZ_LOGE(kTag, "data is empty!!!");
    return -2;
  }
  // With an item size of 1 the result counts bytes, and is less than length after a write error.
  return static_cast<int64_t>(fwrite(data, 1, length, file_));
}

int FileUtils::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) {
    RZ_LOGE(kTag, "file(%s) has closed", path_.c_str());
    return -1;
  }
  RZ_LOGV(kTag, "file(%s) is closing", path_.c_str());
  int result = fclose(file_);
  // Cleared whatever fclose returned, as the stream is unusable afterwards. path_ is kept for
  // later log messages.
  file_ = nullptr;
  return result;
}

bool FileUtils::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

std::string FileUtils::OpenPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr ? path_ : std::string();
}

}  // namespace redezur
