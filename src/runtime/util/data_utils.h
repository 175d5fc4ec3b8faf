#ifndef REDEZUR_RUNTIME_UTIL_DATA_UTILS_H
#define REDEZUR_RUNTIME_UTIL_DATA_UTILS_H

#include <cstdint>
#include <list>
#include <mutex>

#include "runtime/util/path_utils.h"

namespace redezur {

// One record of the scan list.
struct DirEntryInfo {
  int64_t mtime;  // seconds
  int64_t size;   // bytes
  char path[kPathBufferSize];
};

// Debug-directory housekeeping and small PCM helpers. None of the directory
// functions follows a symbolic link found inside the tree it works on: a
// link is counted, reported and removed as a link, never descended into.
class DataUtils {
 public:
  // Total size of everything but directories below directory (root when
  // directory is null), or -1 when it cannot be opened. With root, each entry
  // directly inside it is recorded in the scan list (emptied first when
  // clear), oldest modification first. Files whose path contains the log
  // file's name are skipped.
  static int64_t ScanDir(const char* root, const char* directory, bool clear);
  // The process-wide scan list. A scan and the use of its result form one
  // unit: callers hold ScanMutex() across both, so conversations that clean
  // their directories at the same time take turns.
  static std::list<DirEntryInfo>& ScanList();
  static std::mutex& ScanMutex();

  // True when the file cannot be opened for reading or another process holds
  // a lock on it.
  static bool IsFileInUse(const char* path);
  // False when the directory cannot be opened or a regular file below it is
  // in use.
  static bool IsDirClean(const char* directory);
  // Deletes a tree depth first.
  static void RemoveRecursively(const char* path);
  // Deletes a file or a tree unless something in it is in use. 0, or -1 when
  // the path cannot be examined.
  static int RemovePath(const char* path);

  // Level 0..100 and decibels -160..0 of 16-bit samples (length in bytes).
  static void CalSoundLevelInDB(const short* samples, int length, int* level, float* decibels);
  // Copies length / 2 samples from a buffer of any alignment.
  static void CopyBytesToShorts(const void* bytes, int length, short* out);
  // For 2 channels and which 0 or 1: writes that channel's samples to out
  // and returns the bytes written; otherwise writes nothing and returns
  // length (use the input unchanged).
  static int ExtractChannel(const void* samples, int length, int channels, char* out, int which);
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_DATA_UTILS_H
