/*
 * Builds the path of a stream's next recording and keeps its numbering in the caller's variables,
 * so the count carries over between calls; file_path is assigned only on success.
 */
#include "runtime/debug/debug_file_name.h"

#include <cstdio>

#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace redezur {

bool NextDebugFilePath(const char* tag, const DebugFileNaming& naming, const char* start_time,
                       const char* extension, std::string* file_path) {
  if (start_time == nullptr) {
    RZ_LOGE(tag, "debug start time is null");
    return false;
  }
  // Two files in a row with a new start time "a" get indexes 0 and 1; the next different start
  // time goes back to 0.
  if (naming.last_start_time == start_time) {
    ++naming.file_index;
  } else {
    naming.file_index = 0;
    naming.last_start_time = start_time;
  }
  char* buffer = naming.name_buffer;
  // name_buffer is a reference to the array, so sizeof gives 256 rather than the size of a
  // pointer.
  const size_t size = sizeof(naming.name_buffer);
  int n = start_time[0] != '\0'
              ? snprintf(buffer, size, "%s/%s_%d.%s", start_time, naming.name.c_str(),
                         naming.file_index, extension)
              : snprintf(buffer, size, "%s/%s.%s", start_time, naming.name.c_str(), extension);
  // snprintf returns the untruncated length without the terminator, so 255 characters are the
  // longest that fit.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // A cut name could lose its extension or collide with another stream.
    RZ_LOGE(tag, "debug file name too long for stream %.64s", naming.name.c_str());
    return false;
  }
  RZ_LOGD(tag, "saving path %s, current wav name %s", naming.directory.c_str(), buffer);
  std::string directory = naming.directory;
  std::string name = buffer;
  *file_path = JoinPath(directory, name);
  RZ_LOGI(tag, "open debug file %s to write", file_path->c_str());
  return true;
}

}  // namespace redezur
