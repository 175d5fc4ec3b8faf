/*
 * Builds recording file names from identifiers and formats, and recognises such names later by
 * running the same filters over their parts and checking that nothing changes. Building and
 * recognising must therefore keep sharing the filters and tables.
 */
#include "engine/policy/framework/recording_names.h"

namespace redezur {
namespace recording_names {

namespace {

// Build takes any prefix, but a recording whose prefix is not listed here is not recognised and so
// escapes the budget.
const char* const kPrefixes[] = {"ori_mic_ti_",       "ori_mic_si_", "ori_ref_ti_",
                                 "ori_ref_si_",       "toVad_ti_",   "toOrv_ti_",
                                 "encoded_toOrv_ti_", "recv_",       "decoded_ti_"};
const char* const kExtensions[] = {"pcm", "opus", "opu", "opu2", "raw-opus", "bin"};

bool IsSafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool StartsWith(const std::string& text, const char* prefix, size_t* length) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  *length = p.size();
  return true;
}

}  // namespace

std::string SafeId(const std::string& id) {
  std::string out;
  for (char c : id) {
    // The limit counts kept characters, not those read: "a/b" gives "ab" and uses two.
    if (out.size() >= kMaxRecordingIdLength) break;
    if (IsSafeChar(c)) out.push_back(c);
  }
  return out;
}

std::string SafeExtension(const std::string& format) {
  for (const char* known : kExtensions) {
    if (format == known) return format;
  }
  return "bin";
}

std::string Build(const std::string& debug_path, const char* prefix, const std::string& id,
                  const std::string& format) {
  return debug_path + "/" + prefix + SafeId(id) + "." + SafeExtension(format);
}

bool IsOwnRecording(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = file_name.substr(dot + 1);
  // An unknown extension turns into "bin" and so differs from itself; a real "bin" passes.
  if (SafeExtension(extension) != extension) return false;
  const std::string stem = file_name.substr(0, dot);
  for (const char* prefix : kPrefixes) {
    size_t length = 0;
    if (!StartsWith(stem, prefix, &length)) continue;
    const std::string id = stem.substr(length);
    // "recv_a.b.pcm" fails, since its identifier "a.b" filters to "ab". An empty identifier
    // passes, as Build can produce one.
    if (id.size() <= kMaxRecordingIdLength && SafeId(id) == id) return true;
  }
  return false;
}

}  // namespace recording_names
}  // namespace redezur
