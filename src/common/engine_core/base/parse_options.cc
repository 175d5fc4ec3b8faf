/*
 * Binds option names to a component's variables and sets those variables from "--name=value"
 * lines. Registration files a pointer in the map for its type and a help entry in doc_map_, both
 * under the normalised name. The file, string and stream readers all end in ReadLines, which
 * cleans and splits each line and passes it to ApplyOption to convert and store. Options must be
 * registered before text is read, since unknown names are skipped. Values are stored line by line,
 * so those set before a failing line stay set.
 */
#include "common/engine_core/base/parse_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "common/engine_core/base/engine_status_code.h"
#include "runtime/log/log_macros.h"

namespace deradudo {

namespace {

constexpr const char* kTag = "ParseOptions";
constexpr const char* kWhiteSpace = " \t\n\r\f\v";

// Reads one line without its line feed into *line. False at the end of the
// input; *too_long when the line runs past max_bytes (the rest of it is
// left unread).
bool ReadBoundedLine(std::istream& is, size_t max_bytes, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  // Reads from the buffer itself so the length can be checked at each character. This bypasses the
  // stream's own bookkeeping, which is why the state bits are set by hand.
  std::streambuf* buf = is.rdbuf();
  if (buf == nullptr) {
    is.setstate(std::ios::badbit);
    return false;
  }
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      is.setstate(std::ios::eofbit);
      // A last line without a line feed still counts as a line; the following call finds nothing
      // and returns false.
      return !line->empty();
    }
    if (c == '\n') return true;
    // Tested after the line feed, so a line of exactly max_bytes passes and only one more
    // character makes it too long.
    if (line->size() == max_bytes) {
      *too_long = true;
      return true;
    }
    line->push_back(static_cast<char>(c));
  }
}

// The whole of a regular file of at most max_bytes, opened without
// blocking: a FIFO or a device named as option file would otherwise hold
// the caller at open or feed it for ever. 0, kStatusOpenFailed when it
// cannot be opened, kStatusCheckFailed when it is no regular file or too
// large, kStatusReadFailed when reading it fails.
int32_t ReadRegularFile(const std::string& path, size_t max_bytes, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    RZ_LOGW(kTag, "unable to open config file: %s", path.c_str());
    return kStatusOpenFailed;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    RZ_LOGW(kTag, "config file %s is not a regular file", path.c_str());
    return kStatusCheckFailed;
  }
  // The size can change under the reader, so the read itself is bounded too.
  text->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before it delivered anything, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      RZ_LOGW(kTag, "reading config file %s failed", path.c_str());
      return kStatusReadFailed;
    }
    if (n == 0) break;
    // Checked before appending, so the text never exceeds max_bytes; a file of exactly that size
    // is accepted.
    if (text->size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      RZ_LOGW(kTag, "config file %s is larger than %zu bytes", path.c_str(), max_bytes);
      return kStatusCheckFailed;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return kStatusOk;
}

void Strip(std::string* text) {
  const size_t first = text->find_first_not_of(kWhiteSpace);
  // Text of white space alone has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) {
    text->clear();
    return;
  }
  const size_t last = text->find_last_not_of(kWhiteSpace);
  *text = text->substr(first, last - first + 1);
}

// The default shown in the usage listing.
std::string DefaultSuffix(const bool* value) {
  // These overloads read the variable when it is registered, so a component must give its
  // variables their defaults before that.
  return std::string(" (bool, default = ") + (*value ? "true)" : "false)");
}
std::string DefaultSuffix(const int32_t* value) {
  return " (int, default = " + std::to_string(*value) + ")";
}
std::string DefaultSuffix(const uint32_t* value) {
  return " (uint, default = " + std::to_string(*value) + ")";
}
std::string DefaultSuffix(const float* value) {
  // A stream prints 0.5 as 0.5, where std::to_string would give 0.500000.
  std::ostringstream os;
  os << " (float, default = " << *value << ")";
  return os.str();
}
std::string DefaultSuffix(const double* value) {
  std::ostringstream os;
  os << " (double, default = " << *value << ")";
  return os.str();
}
std::string DefaultSuffix(const std::string* value) {
  return " (string, default = \"" + *value + "\")";
}

}  // namespace

ParseOptions::ParseOptions(const char* usage) : usage_(usage != nullptr ? usage : "") {
  static std::once_flag stderr_buffering;
  // Buffering of stderr belongs to the whole process, so it is set once, by the first object
  // built, and not again by later ones.
  std::call_once(stderr_buffering, [] { setvbuf(stderr, nullptr, _IOLBF, BUFSIZ); });
  // The standard options use the same maps as a component's, so registering one of these names
  // again replaces the binding made here.
  RegisterTyped("config", &config_, "Configuration file with options", true);
  RegisterTyped("print-args", &print_args_, "Print the command line arguments (to stderr)", true);
  RegisterTyped("help", &help_, "Print out usage message", true);
  RegisterTyped("verbose", &verbose_, "Verbose level (higher->more logging)", true);
}

// Applied both at registration and to names read from text, so that Max_Active and max-active meet
// under one key. Only ASCII letters are lowered, independent of the locale.
std::string ParseOptions::NormalizeOptionName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '_') {
      c = '-';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The specialisations let RegisterTyped choose the map by the target's type at compile time; a new
// option type needs one here, a map, a DefaultSuffix and a branch in ApplyOption.
template <>
std::map<std::string, bool*>& ParseOptions::MapOf<bool>() {
  return bool_map_;
}
template <>
std::map<std::string, int32_t*>& ParseOptions::MapOf<int32_t>() {
  return int32_map_;
}
template <>
std::map<std::string, uint32_t*>& ParseOptions::MapOf<uint32_t>() {
  return uint32_map_;
}
template <>
std::map<std::string, float*>& ParseOptions::MapOf<float>() {
  return float_map_;
}
template <>
std::map<std::string, double*>& ParseOptions::MapOf<double>() {
  return double_map_;
}
template <>
std::map<std::string, std::string*>& ParseOptions::MapOf<std::string>() {
  return string_map_;
}

// The type of the older registration is not recorded, so the key is erased from each map; where it
// is absent this does nothing. It keeps a key in at most one map.
void ParseOptions::ForgetTarget(const std::string& key) {
  bool_map_.erase(key);
  int32_map_.erase(key);
  uint32_map_.erase(key);
  float_map_.erase(key);
  double_map_.erase(key);
  string_map_.erase(key);
}

// Stores the bare pointer, which ApplyOption writes through later, so the target must live as long
// as text may be read. Maps use the normalised key, while the help entry keeps the name as it was
// given.
template <class T>
void ParseOptions::RegisterTyped(const std::string& name, T* target, const std::string& doc,
                                 bool standard) {
  if (target == nullptr) {
    throw std::runtime_error("");
  }
  const std::string key = NormalizeOptionName(name);
  if (key.empty()) {
    throw std::runtime_error("");
  }
  if (doc_map_.count(key) != 0) {
    RZ_LOGW(kTag, "Registering option twice, ignoring second time: %s", name.c_str());
    // The newer registration wins, also over an older one of another type.
    ForgetTarget(key);
  }
  MapOf<T>()[key] = target;
  // The default becomes text now; later changes to the variable do not show in the listing.
  doc_map_[key] = OptionDoc{name, doc + DefaultSuffix(target), standard};
}

// This and the registrations below pass false for standard, which puts the option in the
// component's part of the usage listing.
void ParseOptions::RegisterBool(const std::string& name, bool* target, const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}
void ParseOptions::RegisterInt32(const std::string& name, int32_t* target, const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}
void ParseOptions::RegisterUint32(const std::string& name, uint32_t* target,
                                  const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}
void ParseOptions::RegisterFloat(const std::string& name, float* target, const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}
void ParseOptions::RegisterDouble(const std::string& name, double* target, const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}
void ParseOptions::RegisterString(const std::string& name, std::string* target,
                                  const std::string& doc) {
  RegisterTyped(name, target, doc, false);
}

// Reads the whole file into memory first, so a file that is too large or unreadable is refused
// before any option changes. Exceptions from parsing become kStatusCheckFailed here, whereas
// ReadConfigString and ReadConfigStream let them reach the caller.
int32_t ParseOptions::ReadConfigFile(const std::string& path) {
  RZ_LOGD(kTag, "Reading config file: %s", path.c_str());
  if (path.empty()) {
    return kStatusOk;  // no file named
  }
  std::string text;
  const int32_t read_status = ReadRegularFile(path, kMaxFileBytes, &text);
  // A file that is not there leaves the defaults in force (the warning has
  // named it). One that is there but cannot be read whole is refused: its
  // options would be lost without the caller knowing.
  if (read_status == kStatusOpenFailed) {
    return kStatusOk;
  }
  if (read_status != kStatusOk) {
    return read_status;
  }
  std::istringstream file(text);
  int32_t status = kStatusOk;
  try {
    status = ReadLines(file, "");
  } catch (const std::exception& e) {
    RZ_LOGE(kTag, "Caught: %s Type: %s", e.what(), typeid(e).name());
    RZ_LOGW(kTag, "read config file %s failed and throw exception", path.c_str());
    return kStatusCheckFailed;
  }
  // A status from ReadLines is not passed on as it is: a line without the leading "--" gives
  // kStatusCheckFailed there and kStatusReadFailed here.
  if (status != kStatusOk) {
    RZ_LOGW(kTag, "read config file stream failed");
    return kStatusReadFailed;
  }
  return kStatusOk;
}

int32_t ParseOptions::ReadConfigString(const std::string& text) {
  // Going through c_str ends the text at its first null character.
  std::istringstream is(std::string(text.c_str()));
  return ReadLines(is, "Reading config ");
}

int32_t ParseOptions::ReadConfigStream(std::istream& is) {
  // good() is also false at end of file, so a stream already read to its end is refused, not
  // treated as empty.
  if (!is.good()) {
    RZ_LOGW(kTag, "Input config stream is broken");
    return kStatusReadFailed;
  }
  return ReadLines(is, "");
}

// Cleans a line in a fixed order: comment, surrounding white space, the "--" check, the split. "
// --Max_Active= 7 # note" becomes "--Max_Active= 7", then key max-active and value 7. The prefix
// only serves the warnings.
int32_t ParseOptions::ReadLines(std::istream& is, const char* reject_prefix) {
  std::string line;
  int line_number = 0;
  bool too_long = false;
  while (ReadBoundedLine(is, kMaxLineBytes, &line, &too_long)) {
    // Counted before anything is skipped, so blank and comment lines keep the number in step with
    // the text.
    ++line_number;
    if (too_long) {
      RZ_LOGW(kTag, "%s: line %d is longer than %zu bytes", reject_prefix, line_number,
              kMaxLineBytes);
      return kStatusCheckFailed;
    }
    // The mark ends the line wherever it stands, even inside a value, so a value cannot contain
    // one.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
      line.erase(hash);
    }
    Strip(&line);
    if (line.empty()) {
      continue;
    }
    // SplitOptionLine drops the first two characters unseen and relies on this check. A line of
    // one character compares unequal and is refused too.
    if (line.compare(0, 2, "--") != 0) {
      RZ_LOGW(kTag,
              "%s: line %d does not look like a line from a Kaldi command-line program's config "
              "file: should be of the form --x=y.  Note: config files intended to be sourced by "
              "shell scripts lack the '--'.",
              reject_prefix, line_number);
      return kStatusCheckFailed;
    }
    std::string key;
    std::string value;
    bool has_equals = false;
    // A line such as "--=5" is logged and skipped and reading goes on, while a line without "--"
    // ends it.
    if (!SplitOptionLine(line, &key, &value, &has_equals)) {
      continue;
    }
    key = NormalizeOptionName(key);
    // Reached by a line that is just "--", which splits into an empty key.
    if (key.empty()) {
      throw std::runtime_error("");
    }
    Strip(&value);
    ApplyOption(key, value, has_equals);  // unknown names are skipped on purpose
  }
  // End of input also ends the loop but is no error; only the bad bit means that reading broke
  // off.
  if (is.bad()) {
    RZ_LOGW(kTag, "Input config stream is broken");
    return kStatusReadFailed;
  }
  return kStatusOk;
}

// Splits at the first equals sign, so "--a=b=c" gives key a and value b=c. has_equals tells "--x"
// from "--x=", which both leave the value empty.
bool ParseOptions::SplitOptionLine(const std::string& line, std::string* key, std::string* value,
                                   bool* has_equals) const {
  const std::string body = line.substr(2);
  const size_t equals = body.find('=');
  if (equals == std::string::npos) {
    *key = body;
    value->clear();
    *has_equals = false;
    return true;
  }
  if (equals == 0) {
    PrintOptionUsage();
    RZ_LOGE(kTag, "Invalid option (no key): %s", line.c_str());
    return false;
  }
  *key = body.substr(0, equals);
  *value = body.substr(equals + 1);
  *has_equals = true;
  return true;
}

// A key is in at most one map, so the order of the lookups does not affect the result. Returns
// false, changing nothing, when the name is not registered.
bool ParseOptions::ApplyOption(const std::string& key, const std::string& value, bool has_equals) {
  if (auto it = bool_map_.find(key); it != bool_map_.end()) {
    if (has_equals && value.empty()) {
      RZ_LOGE(kTag, "Invalid option --%s=", key.c_str());
    }
    *it->second = ParseBoolText(value);
    return true;
  }
  if (auto it = int32_map_.find(key); it != int32_map_.end()) {
    *it->second = ParseInt32Text(value);
    return true;
  }
  if (auto it = uint32_map_.find(key); it != uint32_map_.end()) {
    *it->second = ParseUint32Text(value);
    return true;
  }
  if (auto it = float_map_.find(key); it != float_map_.end()) {
    *it->second = ParseFloatText(value);
    return true;
  }
  if (auto it = double_map_.find(key); it != double_map_.end()) {
    *it->second = ParseDoubleText(value);
    return true;
  }
  if (auto it = string_map_.find(key); it != string_map_.end()) {
    if (!has_equals) {
      RZ_LOGE(kTag, "Invalid option --%s", key.c_str());
    }
    *it->second = value;
    return true;
  }
  return false;
}

bool ParseOptions::ParseBoolText(const std::string& text) const {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Empty text counts as true, which is what lets a bare "--x" switch an option on.
  if (lowered.empty() || lowered == "true" || lowered == "t" || lowered == "1") {
    return true;
  }
  if (lowered == "false" || lowered == "f" || lowered == "0") {
    return false;
  }
  // Unrecognised text yields false, which the caller stores; the earlier value is not kept.
  PrintOptionUsage();
  RZ_LOGE(kTag, "Invalid format for boolean argument [expected true or false]: %s",
          lowered.c_str());
  return false;
}

int32_t ParseOptions::ParseInt32Text(const std::string& text) const {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8. Parsing stops at the first
  // character that does not fit, so "12ab" gives 12.
  const long value = strtol(begin, &end, 0);
  // No digits were found, as with empty text; the option then becomes 0.
  if (end == begin) {
    PrintOptionUsage();
    RZ_LOGE(kTag, "Invalid integer option  \"%s\"", text.c_str());
    return 0;
  }
  // Keeps the low 32 bits: where long has 64, 4294967297 becomes 1.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

uint32_t ParseOptions::ParseUint32Text(const std::string& text) const {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoul accepts a minus sign and wraps, so "-1" ends up as 4294967295.
  const unsigned long value = strtoul(begin, &end, 0);
  if (end == begin) {
    PrintOptionUsage();
    RZ_LOGE(kTag, "Invalid integer option  \"%s\"", text.c_str());
    return 0;
  }
  return static_cast<uint32_t>(value);
}

float ParseOptions::ParseFloatText(const std::string& text) const {
  return static_cast<float>(ParseDoubleText(text));
}

double ParseOptions::ParseDoubleText(const std::string& text) const {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod takes forms such as "1e-3" and follows the C locale in force for the decimal point;
  // trailing text is ignored.
  const double value = strtod(begin, &end);
  if (end == begin) {
    PrintOptionUsage();
    RZ_LOGE(kTag, "Invalid floating-point option  \"%s\"", text.c_str());
    return 0;
  }
  return value;
}

// Walks doc_map_ twice, component options first and standard ones after, each in the order of
// their normalised names.
void ParseOptions::PrintOptionUsage() const {
  // Built whole and sent to the library's log, not to the host's stderr.
  std::ostringstream os;
  os << '\n' << usage_ << '\n';
  bool any = false;
  for (const auto& entry : doc_map_) {
    if (entry.second.is_standard) {
      continue;
    }
    // The heading is written with the first component option, so it does not appear when there are
    // none.
    if (!any) {
      os << "Options:\n";
      any = true;
    }
    // The width pads names to 25 columns but does not cut longer ones, and it has to be set again
    // for each entry because it lasts for one output only.
    os << "  --" << std::left << std::setw(25) << entry.second.name << " : " << entry.second.usage
       << '\n';
  }
  if (any) {
    os << '\n';
  }
  os << "Standard options:\n";
  for (const auto& entry : doc_map_) {
    if (entry.second.is_standard) {
      os << "  --" << std::left << std::setw(25) << entry.second.name << " : " << entry.second.usage
         << '\n';
    }
  }
  os << '\n';
  os << "Command line was: \n";
  RZ_LOGI(kTag, "%s", os.str().c_str());
}

}  // namespace deradudo
