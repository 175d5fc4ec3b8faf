/*
 * Turns bytes, or the whole content of a file, into Base64 text. The file variant learns the size
 * from the end position, rewinds, reads everything into one buffer and gives that to the vector
 * variant. A file that cannot be opened or read is logged and yields an empty string.
 */
#include "conversation/model/conversation_utils_impl.h"

#include <exception>
#include <fstream>

#include "conversation/model/base64.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "CONVERSATION_UTILS_IMPL";
}  // namespace

std::string ConversationUtilsImpl::Base64Encode(const std::vector<unsigned char>& data) {
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  if (data.empty()) return std::string();
  const size_t n = redezur::Base64Encode(0, data.data(), data.size(), &out[0]);
  // Keeps just the characters the encoder reports as written, so no zero filler stays at the end.
  out.resize(n);
  return out;
}

std::string ConversationUtilsImpl::Base64EncodeFromFilePath(const std::string& path) {
  // The ate flag starts at the end of the file, which makes tellg below return its size.
  std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
  if (!file.is_open()) {
    RZ_LOGE(kTag, "cannot open %s", path.c_str());
    return std::string();
  }
  const std::streamoff size = file.tellg();
  if (size < 0) {
    RZ_LOGE(kTag, "cannot read data from %s", path.c_str());
    return std::string();
  }
  file.seekg(0, std::ios::beg);
  // A directory opens and reports a size it cannot deliver: make sure the
  // first byte reads before making room for the rest.
  if (size > 0 && file.peek() == std::char_traits<char>::eof()) {
    RZ_LOGE(kTag, "cannot read data from %s", path.c_str());
    return std::string();
  }
  std::vector<unsigned char> data;
  // A size too large for memory makes resize throw; catching it here logs the path as for the
  // other failures.
  try {
    data.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    RZ_LOGE(kTag, "cannot read data from %s", path.c_str());
    return std::string();
  }
  if (size > 0) file.read(reinterpret_cast<char*>(data.data()), size);
  // A read that delivers fewer than size bytes sets failbit, so a file that shrank meanwhile is
  // refused instead of being encoded with trailing zeros.
  if (file.fail() || file.bad()) {
    RZ_LOGE(kTag, "cannot read data from %s", path.c_str());
    return std::string();
  }
  RZ_LOGD(kTag, "%s size is %lldbytes.", path.c_str(), static_cast<long long>(size));
  file.close();
  return Base64Encode(data);
}

}  // namespace redezur
