#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_STREAM_STRINGS_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_STREAM_STRINGS_H

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include "common/engine_core/base/engine_status_code.h"

namespace deradudo {

// Strings on binary streams: an int32 length, then that many bytes, no
// terminator. Reads never throw; they log and return kStatusReadFailed.

// *out becomes a new[] buffer of the bytes plus a zero byte (the caller
// deletes it with delete[]), or null on failure. A negative length is a
// failure, and memory grows only as bytes arrive.
EngineStatusCode ReadCString(std::istream& is, char** out);
// Binary: ReadCString, the text up to its first zero byte; text mode: one
// white-space-delimited word. On failure the text is left unchanged.
EngineStatusCode ReadString(std::istream& is, std::string* out, bool binary);
// Lengths above the int32 range are refused with the same error line.
void WriteCString(std::ostream& os, const char* bytes, size_t n);
// Binary: WriteCString; text mode: the raw characters, no separator.
void WriteString(std::ostream& os, const std::string& text, bool binary);
// The whole stream, from its start, replaces *out; a stream not in the good
// state is logged and *out left unchanged.
void ReadAllText(std::istream& is, std::string* out);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_STREAM_STRINGS_H
