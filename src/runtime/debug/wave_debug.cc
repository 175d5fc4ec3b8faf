/*
 * Records audio into numbered WAV files and keeps file errors away from the caller. After
 * Configure, Open builds the path and creates a WavOutFile, the writers pass samples to it, and
 * exceptions from either step are logged here.
 */
#include "runtime/debug/wave_debug.h"

#include <exception>

#include "runtime/debug/debug_file_name.h"
#include "runtime/log/log_macros.h"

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
  const DebugFileNaming naming = {name_, directory_, last_start_time_, file_index_, name_buffer_};
  if (!NextDebugFilePath(kTag, naming, start_time, "wav", &file_path_)) {
    return;
  }
  // The old file must be finished before the new one opens, since an empty start time gives both
  // the same path. It also leaves file_ null if the constructor throws.
  file_.reset();
  try {
    file_.reset(new WavOutFile(file_path_.c_str(), sample_rate, bits, channels));
  } catch (const std::exception& e) {
    RZ_LOGI(kTag, "create wavout file %s failed with msg: %s", file_path_.c_str(), e.what());
  }
}

// An odd trailing byte is dropped: 5 bytes make 2 samples.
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
  // Destroying the writer puts the final sizes into the header.
  file_.reset();
  RZ_LOGI(kTag, "close debug file %s", file_path_.c_str());
}

}  // namespace redezur
