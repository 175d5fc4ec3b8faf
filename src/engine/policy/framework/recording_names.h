#ifndef REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_NAMES_H
#define REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_NAMES_H

#include <cstddef>
#include <string>

namespace redezur {

// Names of the debug recordings. Identifiers and format names come from
// the service, so a name built from them can never leave the debug
// directory: only [A-Za-z0-9_-] of an identifier is kept (at most
// kMaxRecordingIdLength characters), and only known format names become
// extensions.
namespace recording_names {

constexpr size_t kMaxRecordingIdLength = 64;

// The identifier reduced to [A-Za-z0-9_-], cut to kMaxRecordingIdLength.
std::string SafeId(const std::string& id);
// The format itself when it is a known audio format name, else "bin".
std::string SafeExtension(const std::string& format);
// debug_path + "/" + prefix + SafeId(id) + "." + SafeExtension(format).
std::string Build(const std::string& debug_path, const char* prefix, const std::string& id,
                  const std::string& format);
// Whether a name directly inside the debug directory is one of ours:
// a known prefix, a safe identifier and a known extension.
bool IsOwnRecording(const std::string& file_name);

}  // namespace recording_names
}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_FRAMEWORK_RECORDING_NAMES_H
