#ifndef REDEZUR_RUNTIME_DEBUG_DEBUG_FILE_NAME_H
#define REDEZUR_RUNTIME_DEBUG_DEBUG_FILE_NAME_H

#include <string>

namespace redezur {

// The naming state of one recorded stream, as WaveDebug and DataDebug keep it.
struct DebugFileNaming {
  const std::string& name;
  const std::string& directory;
  std::string& last_start_time;
  int& file_index;
  char (&name_buffer)[256];
};

// Numbers the stream's next file within its start time and builds
// "<dir>/<start_time>/<name>_<index>.<extension>" ("<name>.<extension>" for an
// empty start time). False, logged under `tag`, when the start time is null or
// the name does not fit.
bool NextDebugFilePath(const char* tag, const DebugFileNaming& naming, const char* start_time,
                       const char* extension, std::string* file_path);

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_DEBUG_DEBUG_FILE_NAME_H
