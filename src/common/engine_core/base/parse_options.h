#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include "common/engine_core/base/options_itf.h"

namespace deradudo {

// The option registry of one speech-engine component: options are
// registered, option text ("--name=value" lines, '#' comments) is read from
// a file, a string or a stream (a pack entry), and the registry is deleted
// while the targets keep their values. Names match after normalisation
// ('_' to '-', ASCII lower case). Names no registration knows are skipped
// without a message, so the same text can be read again once more options
// are registered.
class ParseOptions : public OptionsItf {
 public:
  // usage is printed first by the usage listing and must outlive the
  // registry.
  explicit ParseOptions(const char* usage);
  ~ParseOptions() override = default;
  ParseOptions(const ParseOptions&) = delete;
  ParseOptions& operator=(const ParseOptions&) = delete;

  // A null target or a name that normalises to "" throws
  // std::runtime_error. A name registered again logs a warning and the newer
  // registration wins.
  void RegisterBool(const std::string& name, bool* target, const std::string& doc) override;
  void RegisterInt32(const std::string& name, int32_t* target, const std::string& doc) override;
  void RegisterUint32(const std::string& name, uint32_t* target, const std::string& doc) override;
  void RegisterFloat(const std::string& name, float* target, const std::string& doc) override;
  void RegisterDouble(const std::string& name, double* target, const std::string& doc) override;
  void RegisterString(const std::string& name, std::string* target,
                      const std::string& doc) override;

  // Option files are a few kilobytes and their lines a few dozen bytes;
  // these bounds are far above any real one.
  static constexpr size_t kMaxFileBytes = 1 << 20;
  static constexpr size_t kMaxLineBytes = 1 << 16;

  // EngineStatusCode values. File: 0 read, also for an empty path or a
  // named file that cannot be opened (a warning names it; no option
  // changes), 8 a rejected line (also one longer than kMaxLineBytes), a
  // broken stream or a failed read, 14 an exception while reading, or a
  // file that is no regular file or is larger than kMaxFileBytes (it is
  // opened without blocking and not read). String and stream: 0, 14 a
  // rejected line, 8 (stream) not good on entry or broken while reading.
  // Lines before a rejected one stay applied.
  int32_t ReadConfigFile(const std::string& path);
  int32_t ReadConfigString(const std::string& text);
  int32_t ReadConfigStream(std::istream& is);

  // The usage listing, to standard error.
  void PrintOptionUsage() const;

  static std::string NormalizeOptionName(const std::string& name);

 private:
  struct OptionDoc {
    std::string name;  // as registered
    std::string usage;
    bool is_standard;
  };

  template <class T>
  void RegisterTyped(const std::string& name, T* target, const std::string& doc, bool standard);
  template <class T>
  std::map<std::string, T*>& MapOf();
  void ForgetTarget(const std::string& key);

  // reject_prefix goes in front of the rejected-line warning.
  int32_t ReadLines(std::istream& is, const char* reject_prefix);
  // False when the line has no key; *has_equals tells "--x" from "--x=".
  bool SplitOptionLine(const std::string& line, std::string* key, std::string* value,
                       bool* has_equals) const;
  bool ApplyOption(const std::string& key, const std::string& value, bool has_equals);

  bool ParseBoolText(const std::string& text) const;
  int32_t ParseInt32Text(const std::string& text) const;
  uint32_t ParseUint32Text(const std::string& text) const;
  float ParseFloatText(const std::string& text) const;
  double ParseDoubleText(const std::string& text) const;

  std::map<std::string, bool*> bool_map_;
  std::map<std::string, int32_t*> int32_map_;
  std::map<std::string, uint32_t*> uint32_map_;
  std::map<std::string, float*> float_map_;
  std::map<std::string, double*> double_map_;
  std::map<std::string, std::string*> string_map_;
  std::map<std::string, OptionDoc> doc_map_;

  // Targets of the standard options; the registry only stores them.
  bool print_args_ = true;
  bool help_ = false;
  std::string config_;
  const char* usage_;
  int32_t verbose_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H
