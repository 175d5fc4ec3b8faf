#ifndef REDEZUR_RUNTIME_DEBUG_WAVE_DEBUG_H
#define REDEZUR_RUNTIME_DEBUG_WAVE_DEBUG_H

#include <memory>
#include <string>

#include "runtime/debug/wav_out_file.h"

namespace redezur {

// One recorded audio stream: WAV files named after the recording's start
// time and the stream, numbered when several share a start time. Does
// nothing until enabled.
class WaveDebug {
 public:
  WaveDebug() = default;
  ~WaveDebug();
  WaveDebug(const WaveDebug&) = delete;
  WaveDebug& operator=(const WaveDebug&) = delete;

  void Configure(int enabled, std::string directory, std::string name);
  // Starts a new file "<dir>/<start_time>/<name>_<index>.wav"; the start
  // time directory must exist.
  void Open(const char* start_time, int sample_rate, int bits, int channels);
  void WriteBytes(const short* data, int bytes);
  void WriteSamples(const short* data, int count);
  void Close();
  std::string GetFilePath() const { return file_path_; }

 private:
  int enabled_ = 0;
  std::string name_;
  std::string directory_;
  std::string file_path_;
  std::string last_start_time_;
  int file_index_ = 0;
  char name_buffer_[256] = {};
  std::unique_ptr<WavOutFile> file_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_DEBUG_WAVE_DEBUG_H
