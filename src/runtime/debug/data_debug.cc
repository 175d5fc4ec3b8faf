#include "runtime/debug/data_debug.h"

#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace redezur {

namespace {
constexpr char kTag[] = "WaveDebug";
}  // namespace

DataDebug::DataDebug(bool binary, bool append)
    : binary_(binary),
      extension_(binary ? "bin" : "txt"),
      mode_(binary ? (append ? "ab+" : "wb") : (append ? "a+" : "w")) {}

DataDebug::~DataDebug() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
}

void DataDebug::Configure(bool enabled, std::string directory, std::string name) {
  enabled_ = enabled;
  directory_ = std::move(directory);
  name_ = std::move(name);
}

void DataDebug::Open(const char* start_time) {
  if (!enabled_) {
    return;
  }
  if (start_time == nullptr) {
    RZ_LOGE(kTag, "debug start time is null");
    return;
  }
  if (last_start_time_ == start_time) {
    ++file_index_;
  } else {
    file_index_ = 0;
    last_start_time_ = start_time;
  }
  int n = start_time[0] != '\0'
              ? snprintf(name_buffer_, sizeof(name_buffer_), "%s/%s_%d.%s", start_time,
                         name_.c_str(), file_index_, extension_.c_str())
              : snprintf(name_buffer_, sizeof(name_buffer_), "%s/%s.%s", start_time, name_.c_str(),
                         extension_.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name_buffer_)) {
    RZ_LOGE(kTag, "debug file name too long for stream %.64s", name_.c_str());
    return;
  }
  RZ_LOGD(kTag, "saving path %s, current wav name %s", directory_.c_str(), name_buffer_);
  std::string directory = directory_;
  std::string name = name_buffer_;
  file_path_ = JoinPath(directory, name);
  RZ_LOGI(kTag, "open debug file %s to write", file_path_.c_str());
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  char parent[kPathBufferSize];
  if (GetDirName(file_path_.c_str(), parent) == 0 && parent[0] != '\0') {
    // parent ends in '/', so every directory of it is made.
    MakeParentDirs(parent);
  }
  file_ = fopen(file_path_.c_str(), mode_.c_str());
}

void DataDebug::WriteBinary(const void* data, int length) {
  if (!enabled_ || !binary_ || file_ == nullptr || data == nullptr || length < 1) {
    return;
  }
  fwrite(data, 1, static_cast<size_t>(length), file_);
}

void DataDebug::WriteFloats(const float* values, int count) {
  if (!enabled_ || file_ == nullptr) {
    return;
  }
  if (binary_) {
    if (values != nullptr && count > 0) {
      fwrite(values, sizeof(float), static_cast<size_t>(count), file_);
    }
    return;
  }
  for (int i = 0; values != nullptr && i < count; ++i) {
    fprintf(file_, "%.3f, ", static_cast<double>(values[i]));
  }
  fputc('\n', file_);
}

void DataDebug::Close() {
  if (!enabled_ || file_ == nullptr) {
    return;
  }
  fclose(file_);
  file_ = nullptr;
  RZ_LOGI(kTag, "close debug file %s", file_path_.c_str());
}

}  // namespace redezur
