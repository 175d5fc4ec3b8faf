/*
 * Builds the parameter object of a protocol mode, either with defaults or filled from a file, and
 * wraps it in an OrvRequest. The three mode-specific creators differ only in the mode and log
 * handle they pass on and meet in createRequest. NewParamOfMode picks the concrete class on both
 * paths, so a new mode with parameters has to be added there.
 */
#include "dialog/orv_client.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>

#include "dialog/mode1_duplex/duplex_request_param.h"
#include "dialog/mode2_voicechat/duplex_request_generator_v2.h"
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"
#include "dialog/mode3_kestrum/kestrum_request_generator.h"
#include "dialog/mode3_kestrum/kestrum_request_param.h"
#include "dialog/orv_config.h"
#include "dialog/session/dialog_codes.h"
#include "runtime/log/log_macros.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

constexpr const char* kTag = "OrvClient";

// An unknown mode throws instead of returning null, so null from the creators keeps one meaning:
// the parameter file could not be opened.
std::unique_ptr<IOrvRequestParam> NewParamOfMode(int protocol_mode, const void* log_handle) {
  switch (protocol_mode) {
    case KESTRUM: return std::unique_ptr<IOrvRequestParam>(new KestrumRequestParam(log_handle));
    case DUPLEX_V2: return std::unique_ptr<IOrvRequestParam>(new DuplexRequestParamV2());
    case DUPLEX: return std::unique_ptr<IOrvRequestParam>(new DuplexRequestParam());
    default: throw util::ExceptionWithString("not support mode", kOrvModeNotSupported);
  }
}

}  // namespace

std::unique_ptr<OrvRequest> OrvClient::createRequest(
    int protocol_mode, OrvCallback* callback, const char* path, const void* log_handle,
    const convtrans::WebSocketTcpOptions& options) const {
  std::unique_ptr<IOrvRequestParam> param;
  if (path != nullptr) {
    param = createRequestParamFromFile(path, protocol_mode, log_handle);
    // The error is already logged by the file reader, so null is simply passed on and no request
    // is made.
    if (param == nullptr) return nullptr;
  } else {
    RZ_LOGD(kTag, "config file is NULL, pls invoke setParam to set parameters");
    param = NewParamOfMode(protocol_mode, log_handle);
  }
  // The request takes over the parameters, while the callback is passed as a plain pointer and
  // must be kept alive by its owner.
  return std::unique_ptr<OrvRequest>(
      new OrvRequest(callback, std::move(param), log_handle, options));
}

std::unique_ptr<OrvRequest> OrvClient::createDuplexRequest(
    OrvCallback* callback, const char* path, const convtrans::WebSocketTcpOptions& options) const {
  return createRequest(DUPLEX, callback, path, nullptr, options);
}

std::unique_ptr<OrvRequest> OrvClient::createDuplexV2Request(
    OrvCallback* callback, const char* path, const convtrans::WebSocketTcpOptions& options) const {
  return createRequest(DUPLEX_V2, callback, path, nullptr, options);
}

std::unique_ptr<OrvRequest> OrvClient::createKestrumRequest(
    OrvCallback* callback, const char* path, const void* log_handle,
    const convtrans::WebSocketTcpOptions& options) const {
  return createRequest(KESTRUM, callback, path, log_handle, options);
}

std::unique_ptr<OrvRequestGenerator> OrvClient::createRequestGenerator(int protocol_mode) const {
  if (protocol_mode == KESTRUM) {
    return std::unique_ptr<OrvRequestGenerator>(new KestrumRequestGenerator());
  }
  return std::unique_ptr<OrvRequestGenerator>(new DuplexRequestGeneratorV2());
}

std::unique_ptr<IOrvRequestParam> OrvClient::createRequestParamFromFile(
    const char* path, int protocol_mode, const void* log_handle) const {
  std::ifstream file;
  // A directory opens for reading here but holds no lines.
  struct stat info;
  // A failed stat still goes on to open, which then fails for a missing path. Null paths and
  // directories skip the open, so the is_open test below catches these cases together.
  if (path != nullptr && (stat(path, &info) != 0 || !S_ISDIR(info.st_mode))) {
    file.open(path, std::ios::in | std::ios::binary);
  }
  if (!file.is_open()) {
    RZ_LOGE(kTag, " file: %s is not exist.", path != nullptr ? path : "(null)");
    return nullptr;
  }
  // Made only after the file is open: an unsupported mode with an unreadable path gives null, with
  // a readable one it throws.
  std::unique_ptr<IOrvRequestParam> param = NewParamOfMode(protocol_mode, log_handle);
  std::string line;
  while (std::getline(file, line)) {
    // Only a '#' in the first column marks a comment; " #a:b" is read as a pair with the key "
    // #a".
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    // Without a colon, substr(0, npos) takes the whole line as the key. "a:b:c" splits into key
    // "a" and value "b:c", so values may contain colons.
    const std::string key = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    param->setParam(key.c_str(), value.c_str());
  }
  return param;
}

}  // namespace redezur
