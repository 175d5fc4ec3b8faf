#ifndef REDEZUR_DIALOG_ORV_CLIENT_H
#define REDEZUR_DIALOG_ORV_CLIENT_H

#include <memory>

#include "dialog/orv_request_generator.h"
#include "dialog/orv_request_param.h"

namespace redezur {

// Makes what an interaction protocol talks to the dialog service with: the
// request generator of the RTC chain for a protocol mode, and request
// parameters of a mode filled from a "key:value" parameter file. Keeps no
// state of its own.
class OrvClient {
 public:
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
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_ORV_CLIENT_H
