#ifndef REDEZUR_RUNTIME_DEBUG_DATA_DEBUG_H
#define REDEZUR_RUNTIME_DEBUG_DATA_DEBUG_H

#include <cstdio>
#include <string>

namespace redezur {

// One recorded stream of raw bytes or float values, as binary ("bin") or
// text ("txt") files named like the WAV recordings. Does nothing until
// enabled.
class DataDebug {
 public:
  DataDebug(bool binary, bool append);
  ~DataDebug();
  DataDebug(const DataDebug&) = delete;
  DataDebug& operator=(const DataDebug&) = delete;

  void Configure(bool enabled, std::string directory, std::string name);
  // Opens "<dir>/<start_time>/<name>_<index>.<ext>", creating directories.
  void Open(const char* start_time);
  void WriteBinary(const void* data, int length);
  void WriteFloats(const float* values, int count);
  void Close();

 private:
  bool enabled_ = false;
  std::string name_;
  std::string directory_;
  std::string file_path_;
  std::string last_start_time_;
  int file_index_ = 0;
  char name_buffer_[256] = {};
  FILE* file_ = nullptr;
  bool binary_;
  std::string extension_;
  std::string mode_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_DEBUG_DATA_DEBUG_H
