#ifndef REDEZUR_DIALOG_ORV_CLIENT_H
#define REDEZUR_DIALOG_ORV_CLIENT_H

#include <memory>

#include "dialog/orv_callback.h"
#include "dialog/orv_request.h"
#include "dialog/session/orv_request_generator.h"
#include "dialog/session/orv_request_param.h"
#include "transport/websocket/websocket_tcp.h"

namespace redezur {

// Makes what an interaction protocol talks to the dialog service with: a
// dialog request of a protocol mode for the WebSocket chain, the request
// generator of the RTC chain, and request parameters of a mode filled from a
// "key:value" parameter file. Keeps no state of its own.
class OrvClient {
 public:
  // A dialog request of mode 1, 2 or 3 reporting to `callback` (which stays
  // the caller's). With a path the parameters come from that file and an
  // unreadable file gives null; without one the mode's defaults are used and
  // the caller sets the parameters by key. Only mode 3 gets the log handle.
  // `options` reaches the connection (extra trusted roots for wss://).
  std::unique_ptr<OrvRequest> createDuplexRequest(
      OrvCallback* callback, const char* path,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions()) const;
  std::unique_ptr<OrvRequest> createDuplexV2Request(
      OrvCallback* callback, const char* path,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions()) const;
  std::unique_ptr<OrvRequest> createKestrumRequest(
      OrvCallback* callback, const char* path, const void* log_handle,
      const convtrans::WebSocketTcpOptions& options = convtrans::WebSocketTcpOptions()) const;

  // KestrumRequestGenerator for mode 3, DuplexRequestGeneratorV2 for any
  // other mode.
  std::unique_ptr<OrvRequestGenerator> createRequestGenerator(int protocol_mode) const;

  // Parameters of mode 1, 2 or 3 (mode 3 gets the log handle) filled from
  // the file: one "key:value" a line, split at the first ':' (a line without
  // one is a key with an empty value), nothing trimmed, empty lines and lines
  // starting with '#' skipped, every pair given to setParam in file order.
  // Null when the file cannot be opened. Throws util::ExceptionWithString
  // ("not support mode", 310) for any other mode.
  std::unique_ptr<IOrvRequestParam> createRequestParamFromFile(const char* path, int protocol_mode,
                                                               const void* log_handle) const;

 private:
  std::unique_ptr<OrvRequest> createRequest(int protocol_mode, OrvCallback* callback,
                                            const char* path, const void* log_handle,
                                            const convtrans::WebSocketTcpOptions& options) const;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_CLIENT_H
