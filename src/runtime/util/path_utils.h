#ifndef REDEZUR_RUNTIME_UTIL_PATH_UTILS_H
#define REDEZUR_RUNTIME_UTIL_PATH_UTILS_H

#include <cstddef>
#include <string>

namespace redezur {

// Size of the fixed buffers paths are handled in; longer paths are refused.
constexpr size_t kPathBufferSize = 1024;

// In place: trims white space at both ends, then from the second character
// on turns '\\' and '/' into separator (separator 0: only '\\' into '/').
// Texts shorter than 2 characters are not converted. Returns path.
char* NormalizePath(char* path, char separator);

// NormalizePath, then appends '/' (trailing_slash, unless empty or already
// there) or removes one final '/'. The buffer must have room for one more
// character.
char* FormatDirPath(char* path, bool trailing_slash, char separator);

// The same on a string (cut to fit a 1,034-byte buffer); the result replaces
// path and a copy is returned.
std::string FormatDirPathString(std::string& path, bool trailing_slash, char separator);

// Writes the directory part of path, up to and including the last '/', into
// out (at least kPathBufferSize bytes); "" when there is none. Returns 0, or
// -1 (out "") for a null argument or a path that does not fit.
int GetDirName(const char* path, char* out);

// directory + "/" + name after normalising both in place; a leading "./" of
// name is dropped when there is a directory.
std::string JoinPath(std::string& directory, std::string& name);

// Both normalised in place, then compared exactly.
bool IsSamePath(std::string& a, std::string& b);

// Creates every directory on the way to file_path (mode 0777); existing ones
// are fine. Returns 1, or 0 for a null or too long path.
int MakeParentDirs(const char* file_path);

bool PathIsReadable(const char* path);
bool PathExists(const char* path);

class DirUtils {
 public:
  // Creates the directory (mode 0775) and logs how that went.
  static void CreateDebugDir(const char* directory);
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_UTIL_PATH_UTILS_H
