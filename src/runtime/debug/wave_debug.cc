#include "runtime/debug/wave_debug.h"

#include <cstdio>
#include <exception>

#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace redezur {

namespace {
constexpr char kTag[] = "WaveDebug";
}  // namespace

WaveDebug::~WaveDebug() { file_.reset(); }

void WaveDebug::Configure(int enabled, std::string directory, std::string name) {
  enabled_ = enabled;
  directory_ = std::move(directory);
  name_ = std::move(name);
}

void WaveDebug::Open(const char* start_time, int sample_rate, int bits, int channels) {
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
  int n = start_time[0] != '\0' ? snprintf(name_buffer_, sizeof(name_buffer_), "%s/%s_%d.wav",
                                           start_time, name_.c_str(), file_index_)
                                : snprintf(name_buffer_, sizeof(name_buffer_), "%s/%s.wav",
                                           start_time, name_.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name_buffer_)) {
    // A cut name could lose its extension or collide with another stream.
    RZ_LOGE(kTag, "debug file name too long for stream %.64s", name_.c_str());
    return;
  }
  RZ_LOGD(kTag, "saving path %s, current wav name %s", directory_.c_str(), name_buffer_);
  std::string directory = directory_;
  std::string name = name_buffer_;
  file_path_ = JoinPath(directory, name);
  RZ_LOGI(kTag, "open debug file %s to write", file_path_.c_str());
  file_.reset();
  try {
    file_.reset(new WavOutFile(file_path_.c_str(), sample_rate, bits, channels));
  } catch (const std::exception& e) {
    RZ_LOGI(kTag, "create wavout file %s failed with msg: %s", file_path_.c_str(), e.what());
  }
}

void WaveDebug::WriteBytes(const short* data, int bytes) { WriteSamples(data, bytes / 2); }

void WaveDebug::WriteSamples(const short* data, int count) {
  if (!enabled_ || !file_) {
    return;
  }
  try {
    file_->WriteSamples(data, count);
  } catch (const std::exception& e) {
    RZ_LOGI(kTag, "write wavout file %s failed with msg: %s", file_path_.c_str(), e.what());
  }
}

void WaveDebug::Close() {
  if (!enabled_ || !file_) {
    return;
  }
  file_.reset();
  RZ_LOGI(kTag, "close debug file %s", file_path_.c_str());
}

}  // namespace redezur
