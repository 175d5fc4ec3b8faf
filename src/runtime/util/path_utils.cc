/*
 * Normalises path texts, splits and joins them, and creates directories. NormalizePath does the
 * basic clean-up in place; FormatDirPath adds the handling of the final slash, and
 * FormatDirPathString lends it a fixed buffer so that JoinPath and IsSamePath can work on strings.
 * Those two therefore change their callers' strings, whereas GetDirName and MakeParentDirs work on
 * a private copy. The text functions never consult the file system, so "." and ".." parts and
 * links are not resolved.
 */
#include "runtime/util/path_utils.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr size_t kFormatBufferSize = 1034;

// Does not depend on the locale, so bytes of a multi-byte UTF-8 character are never trimmed as
// blanks.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies text into buf; false (buf "") when it does not fit.
bool CopyPath(const char* text, char* buf, size_t size) {
  int n = snprintf(buf, size, "%s", text);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // Emptied so that no caller goes on with a cut path, which could name a different file.
    buf[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

char* NormalizePath(char* path, char separator) {
  if (path == nullptr) {
    return path;
  }
  size_t length = strlen(path);
  while (length > 0 && IsBlank(path[length - 1])) {
    path[--length] = '\0';
  }
  size_t lead = 0;
  while (lead < length && IsBlank(path[lead])) {
    ++lead;
  }
  if (lead > 0) {
    // The ranges overlap, hence memmove; the extra 1 carries the terminator along.
    memmove(path, path + lead, length - lead + 1);
    length -= lead;
  }
  // The first character keeps its form, so a leading "\\" of a UNC-like
  // path survives.
  if (length >= 2) {
    for (size_t i = 1; i < length; ++i) {
      if (separator == 0) {
        if (path[i] == '\\') path[i] = '/';
      } else if (path[i] == '\\' || path[i] == '/') {
        path[i] = separator;
      }
    }
  }
  return path;
}

char* FormatDirPath(char* path, bool trailing_slash, char separator) {
  if (path == nullptr) {
    return path;
  }
  NormalizePath(path, separator);
  size_t length = strlen(path);
  if (trailing_slash) {
    if (length > 0 && path[length - 1] != '/') {
      path[length] = '/';
      path[length + 1] = '\0';
    }
  } else if (length > 0 && path[length - 1] == '/') {
    // Takes off a single slash: "a//" becomes "a/".
    path[length - 1] = '\0';
  }
  return path;
}

std::string FormatDirPathString(std::string& path, bool trailing_slash, char separator) {
  char buf[kFormatBufferSize];
  // Leave room for the slash FormatDirPath may append.
  size_t keep = path.size() < kFormatBufferSize - 2 ? path.size() : kFormatBufferSize - 2;
  memcpy(buf, path.data(), keep);
  buf[keep] = '\0';
  FormatDirPath(buf, trailing_slash, separator);
  // At most 1,032 characters were kept, so an added slash and the terminator just fill the 1,034
  // bytes.
  path = buf;
  return path;
}

int GetDirName(const char* path, char* out) {
  if (out == nullptr) {
    return -1;
  }
  out[0] = '\0';
  if (path == nullptr) {
    return -1;
  }
  char buf[kPathBufferSize];
  if (!CopyPath(path, buf, sizeof(buf))) {
    return -1;
  }
  NormalizePath(buf, 0);
  char* slash = strrchr(buf, '/');
  if (slash != nullptr) {
    // Cuts after the slash, so "logs\a.txt" gives "logs/". Without a slash, out stays "" and the
    // result is still 0.
    slash[1] = '\0';
    memcpy(out, buf, strlen(buf) + 1);
  }
  return 0;
}

std::string JoinPath(std::string& directory, std::string& name) {
  FormatDirPathString(directory, false, 0);
  FormatDirPathString(name, false, 0);
  if (name.size() > 1 && name.compare(0, 2, "./") == 0 && !directory.empty()) {
    name.erase(0, 2);
  }
  // A directory given as "a//" still ends in a slash here and gets no second one.
  if (!directory.empty() && directory.back() != '/') {
    return directory + "/" + name;
  }
  return directory + name;
}

// The comparison is of text and case-sensitive: " a\b" equals "a/b/", but "./a" differs from "a".
bool IsSamePath(std::string& a, std::string& b) {
  FormatDirPathString(a, false, '/');
  FormatDirPathString(b, false, '/');
  return a == b;
}

int MakeParentDirs(const char* file_path) {
  if (file_path == nullptr) {
    return 0;
  }
  char buf[kPathBufferSize];
  if (!CopyPath(file_path, buf, sizeof(buf))) {
    RZ_LOGE("PathUtils", "path too long, no directories made");
    return 0;
  }
  NormalizePath(buf, 0);
  char* last = strrchr(buf, '/');
  if (last == nullptr) {
    return 1;
  }
  *last = '\0';
  // For "a/b/c.txt" the cut leaves "a/b"; the loop makes "a" and the call after it "a/b". Starting
  // at the second character passes over the root slash, and the dot test passes over "./" and
  // "../". Failures of mkdir are not reported, so 1 does not prove that the directories exist.
  for (char* p = buf + 1; *p != '\0'; ++p) {
    if (*p == '/' && p[-1] != '.') {
      *p = '\0';
      mkdir(buf, 0777);  // an existing directory is fine
      *p = '/';
    }
  }
  // Empty for a file directly under the root, such as "/f".
  if (buf[0] != '\0') {
    mkdir(buf, 0777);
  }
  return 1;
}

// access follows links, so a link whose target is gone counts as missing in both checks.
bool PathIsReadable(const char* path) { return path != nullptr && access(path, R_OK) == 0; }

bool PathExists(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

void DirUtils::CreateDebugDir(const char* directory) {
  if (directory == nullptr) {
    return;
  }
  RZ_LOGI("DirUtils", "create debug dir: %s", directory);
  if (mkdir(directory, 0775) == 0) {
    return;
  }
  struct stat st;
  // Makes one level only, so the parent must exist. As stat follows links, a link to a directory
  // also passes as existing.
  if (stat(directory, &st) == 0 && S_ISDIR(st.st_mode)) {
    RZ_LOGD("DirUtils", "dir(%s) existed", directory);
  } else {
    RZ_LOGE("DirUtils", "create debug dir(%s) failed", directory);
  }
}

}  // namespace redezur
