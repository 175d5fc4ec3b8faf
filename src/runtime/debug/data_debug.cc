/*
 * Writes a stream's bytes or floats to disk through stdio. Configure comes first and sets the
 * naming parts; Open derives the next path, closes the previous file and opens the new one; the
 * writers then add to it until Close. While the stream is disabled or file_ is null the writers do
 * nothing, so a failed fopen silently drops the data.
 */
#include "runtime/debug/data_debug.h"

#include "runtime/debug/debug_file_name.h"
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

// Close returns early when disabled, so a file still open after disabling is closed here.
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
  // Holds references to the members, so the call below updates the start time and index for the
  // next Open. If it fails, a file already open stays in use.
  const DebugFileNaming naming = {name_, directory_, last_start_time_, file_index_, name_buffer_};
  if (!NextDebugFilePath(kTag, naming, start_time, extension_.c_str(), &file_path_)) {
    return;
  }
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
  // Each call makes one line: 0.5 and 1 give "0.500, 1.000, ", and null or empty input still ends
  // a line.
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
