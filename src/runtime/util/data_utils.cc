/*
 * Measures, checks and deletes directory trees, and does small conversions on 16-bit sample
 * buffers. The tree walks share one pattern: a helper takes over an open directory descriptor,
 * examines entries relative to it without following links, and recurses with a new descriptor for
 * each subdirectory. RemovePath makes two passes, first looking through the whole tree for files
 * in use and then deleting, so one such file found keeps the entire tree. ScanDir fills a
 * process-wide list that is not locked here; callers hold ScanMutex from the scan until they are
 * done with the list.
 */
#include "runtime/util/data_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "redezur/log.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr char kTag[] = "DataUtils";
// The walks stat an entry before opening it. Should it be replaced by a link or a file in between,
// O_NOFOLLOW and O_DIRECTORY make the open fail instead of leading elsewhere.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// "%s/%s" into buf; false when it does not fit.
bool BuildPath(char* buf, const char* directory, const char* name) {
  int n = snprintf(buf, kPathBufferSize, "%s/%s", directory, name);
  // snprintf returns the length it wanted to write, without the terminator: 1,023 characters fit
  // the 1,024-byte buffer, 1,024 do not.
  return n >= 0 && static_cast<size_t>(n) < kPathBufferSize;
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Another process holds a lock on the file. F_GETLK needs no write access,
// so this works on the read-only descriptor and takes no lock itself.
bool FdIsLocked(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  // Asking about a write lock finds read locks as well, since a write lock conflicts with both.
  // Start 0 with length 0 covers the file to its end, however far it grows.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_GETLK, &lock) == -1) {
    return errno == EAGAIN || errno == EACCES;
  }
  // F_GETLK overwrites l_type with F_UNLCK when nothing conflicts; otherwise the struct describes
  // the lock in the way.
  return lock.l_type != F_UNLCK;
}

// A file that cannot be opened counts as in use, so a doubtful case stops the removal. O_NONBLOCK
// keeps the open from hanging if the name has meanwhile become a FIFO.
bool FileAtInUse(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  bool in_use = FdIsLocked(fd);
  close(fd);
  return in_use;
}

void InsertRecord(const char* path, const struct stat& st) {
  DirEntryInfo info;
  info.mtime = static_cast<int64_t>(st.st_mtime);
  info.size = static_cast<int64_t>(st.st_size);
  snprintf(info.path, sizeof(info.path), "%s", path);
  std::list<DirEntryInfo>& list = DataUtils::ScanList();
  auto it = list.begin();
  // Stops at the first record that is not older, so the list stays sorted and a newcomer goes
  // before its equals: 20 added to 10, 20, 30 lands right after 10.
  while (it != list.end() && it->mtime < info.mtime) {
    ++it;
  }
  list.insert(it, info);
}

// Scans the directory open on fd (taken over), named path in records.
int64_t ScanOpenDir(int fd, const char* path, bool record, const std::string& log_name) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may change errno.
    const int error = errno;
    close(fd);
    RZ_LOGE(kTag, "opendir: %s: %s", path, strerror(error));
    return -1;
  }
  int64_t total = 0;
  char entry_path[kPathBufferSize];
  while (struct dirent* entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name)) {
      continue;
    }
    if (!BuildPath(entry_path, path, entry->d_name)) {
      RZ_LOGW(kTag, "path too long, skipped: %s/%.64s...", path, entry->d_name);
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      RZ_LOGE(kTag, "stat: %s: %s", entry_path, strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(dir), entry->d_name, kDirOpenFlags);
      if (sub < 0) {
        RZ_LOGE(kTag, "opendir: %s: %s", entry_path, strerror(errno));
      } else {
        // record is false below the top level, so the list gets direct entries only. A
        // subdirectory's record carries the size stat gives for the directory itself, while its
        // contents go into total.
        int64_t size = ScanOpenDir(sub, entry_path, false, log_name);
        // A subdirectory that failed gives -1, which must not be subtracted from the sum.
        if (size > 0) {
          total += size;
        }
      }
      if (record) {
        InsertRecord(entry_path, st);
      }
      continue;
    }
    // strstr finds an empty string in every path, so without the first test an empty log name
    // would skip all files. The match covers the whole path, not just the last part.
    if (!log_name.empty() && strstr(entry_path, log_name.c_str()) != nullptr) {
      continue;
    }
    total += static_cast<int64_t>(st.st_size);
    if (record) {
      InsertRecord(entry_path, st);
    }
  }
  closedir(dir);
  return total;
}

// Takes over fd and stops at the first obstacle. A subdirectory that cannot be opened makes the
// tree unclean, as its files cannot be checked; an entry that cannot be examined is passed over.
bool DirAtIsClean(int fd, const char* path) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool clean = true;
  char entry_path[kPathBufferSize];
  while (clean) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) {
      continue;
    }
    if (!BuildPath(entry_path, path, entry->d_name)) {
      // Removal skips it the same way, so it cannot be deleted in use.
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(dir), entry->d_name, kDirOpenFlags);
      clean = sub >= 0 && DirAtIsClean(sub, entry_path);
    } else if (S_ISREG(st.st_mode) && FileAtInUse(dirfd(dir), entry->d_name)) {
      RZ_LOGW(kTag, "File is in use, aborting removal: %s", entry_path);
      clean = false;
    }
  }
  closedir(dir);
  return clean;
}

// Declared ahead because RemoveEntryAt and RemoveChildren call each other.
void RemoveEntryAt(int parent_fd, const char* name, const char* path);

void RemoveChildren(int fd, const char* path) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  char entry_path[kPathBufferSize];
  while (struct dirent* entry = readdir(dir)) {
    if (IsDotOrDotDot(entry->d_name)) {
      continue;
    }
    if (!BuildPath(entry_path, path, entry->d_name)) {
      RZ_LOGW(kTag, "path too long, not removed: %s/%.64s...", path, entry->d_name);
      continue;
    }
    RemoveEntryAt(dirfd(dir), entry->d_name, entry_path);
  }
  closedir(dir);
}

// Works relative to the parent's descriptor so that nothing swapped in for
// an entry after it was examined leads the removal out of the tree.
void RemoveEntryAt(int parent_fd, const char* name, const char* path) {
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = openat(parent_fd, name, kDirOpenFlags);
    if (fd >= 0) {
      RemoveChildren(fd, path);
    }
    // Tried even when the directory could not be opened or emptied. AT_REMOVEDIR removes empty
    // directories only, so one with anything left in it stays and is logged, and so do its
    // parents.
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
      RZ_LOGW(kTag, "Failed to remove directory: %s", path);
    }
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    // A link goes as a link; its target is never touched.
    if (unlinkat(parent_fd, name, 0) != 0) {
      RZ_LOGW(kTag, "Failed to remove file during execution: %s", path);
    }
  }
}

}  // namespace

// Allocated once and never freed, so the list stays usable for threads still running while the
// process exits and static objects are destroyed.
std::list<DirEntryInfo>& DataUtils::ScanList() {
  static std::list<DirEntryInfo>* list = new std::list<DirEntryInfo>();
  return *list;
}

std::mutex& DataUtils::ScanMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// When both paths are given, directory is the one scanned and root merely turns recording on. The
// list is emptied before the open, so a failed scan with clear leaves it empty.
int64_t DataUtils::ScanDir(const char* root, const char* directory, bool clear) {
  if (root != nullptr && clear) {
    ScanList().clear();
  }
  const char* target = directory != nullptr ? directory : root;
  if (target == nullptr) {
    return -1;
  }
  // The directory asked for may itself be a link (as storage mounts often
  // are); links below it are not followed.
  int fd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    RZ_LOGE(kTag, "opendir: %s: %s", target, strerror(errno));
    return -1;
  }
  return ScanOpenDir(fd, target, root != nullptr, logsdk::Log::GetFileName());
}

bool DataUtils::IsFileInUse(const char* path) {
  if (path == nullptr) {
    return true;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  bool in_use = FdIsLocked(fd);
  close(fd);
  return in_use;
}

bool DataUtils::IsDirClean(const char* directory) {
  if (directory == nullptr) {
    return false;
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  return DirAtIsClean(fd, directory);
}

// Does no check for files in use; RemovePath does that before calling. AT_FDCWD resolves a
// relative path from the working directory and is ignored for an absolute one.
void DataUtils::RemoveRecursively(const char* path) {
  if (path == nullptr) {
    return;
  }
  RemoveEntryAt(AT_FDCWD, path, path);
}

// 0 says that the path was examined or is already gone, not that it was deleted: files in use,
// failed removals and other file types return 0 too.
int DataUtils::RemovePath(const char* path) {
  if (path == nullptr) {
    return -1;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      RZ_LOGW(kTag, "%s is not access", path);
      return 0;
    }
    RZ_LOGE(kTag, "get directory stat error");
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    if (IsDirClean(path)) {
      RZ_LOGI(kTag, "Directory %s is clean. Proceeding with deletion.", path);
      RemoveRecursively(path);
    } else {
      RZ_LOGW(kTag,
              "Directory %s contains files in use. Aborting deletion of the entire directory.",
              path);
    }
  } else if (S_ISREG(st.st_mode)) {
    if (IsFileInUse(path)) {
      RZ_LOGW(kTag, "File is in use or locked, skipping deletion: %s", path);
    } else if (unlink(path) != 0) {
      int error = errno;
      RZ_LOGW(kTag, "Failed to remove file: %s. Error: %s", path, strerror(error));
    }
  } else {
    // A link handed over itself is neither: it stays, as does its target.
    RZ_LOGE(kTag, "Unknown file type: %s", path);
  }
  return 0;
}

void DataUtils::CalSoundLevelInDB(const short* samples, int length, int* level, float* decibels) {
  if (samples == nullptr) {
    RZ_LOGE(kTag, "CalSoundLevelInDB buffer is nullptr!");
    return;
  }
  float db = 1.0f;
  if (length >= 1) {
    int count = length / 2;
    // 64 bits, because loud input could overflow an int after 65,536 samples of magnitude 32,768.
    int64_t magnitude = 0;
    for (int i = 0; i < count; ++i) {
      int s = samples[i];
      magnitude += s < 0 ? -s : s;
    }
    // The added 1 keeps the logarithm finite for silence: two zero samples give 1 / 2, about
    // -170.7 dB, which clamps to -160 and level 0. A mean magnitude of 1,000 gives about -53.3 dB
    // and level 66.
    float sum = 1.0f + static_cast<float>(magnitude);
    // With no whole sample the quotient is +inf, which clamps to 0 dB.
    float quotient = count > 0 ? sum / static_cast<float>(count) : INFINITY;
    db = 35.555557f * std::log10(quotient) - 160.0f;
    if (db > 0.0f) {
      db = 0.0f;
    } else if (db < -160.0f || std::isnan(db)) {
      db = -160.0f;
    }
  }
  if (level != nullptr) {
    *level = static_cast<int>(0.625f * db + 100.0f);
  }
  if (decibels != nullptr) {
    *decibels = db;
  }
}

// An odd last byte is dropped: 7 bytes give 3 samples. A length below 2, negative ones included,
// copies nothing.
void DataUtils::CopyBytesToShorts(const void* bytes, int length, short* out) {
  int count = length / 2;
  if (count < 1 || bytes == nullptr || out == nullptr) {
    return;
  }
  memcpy(out, bytes, static_cast<size_t>(count) * sizeof(short));
}

int DataUtils::ExtractChannel(const void* samples, int length, int channels, char* out, int which) {
  if (channels != 2 || (which != 0 && which != 1) || samples == nullptr || out == nullptr ||
      length < 0) {
    return length;
  }
  const char* in = static_cast<const char*>(samples);
  // A frame is 4 bytes, 2 for each channel. With length 10 and which 1 there are 2 frames: bytes
  // 2-3 and 6-7 go to out 0-3, and 4 is returned.
  int frames = length / 4;
  for (int f = 0; f < frames; ++f) {
    memcpy(out + f * 2, in + f * 4 + which * 2, 2);
  }
  // Only whole frames are copied; a trailing partial frame has no sample of
  // this channel to give.
  return frames * 2;
}

}  // namespace redezur
