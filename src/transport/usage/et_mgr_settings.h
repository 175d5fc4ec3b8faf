#ifndef REDEZUR_TRANSPORT_USAGE_ET_MGR_SETTINGS_H
#define REDEZUR_TRANSPORT_USAGE_ET_MGR_SETTINGS_H

#include <string>

#include "transport/http/transfer.h"

#ifndef REDEZUR_USAGE_UPLOAD_URL
#define REDEZUR_USAGE_UPLOAD_URL "https://usage.redezur.example/api/gather"
#endif
#ifndef REDEZUR_USAGE_UPLOAD_TOKEN
#define REDEZUR_USAGE_UPLOAD_TOKEN "5e0c3a9d71b24f68a0d9c2e47b18f3a6"
#endif
#ifndef REDEZUR_SDK_PRODUCT_NAME
#define REDEZUR_SDK_PRODUCT_NAME "redezur"
#endif

namespace redezur {

// Settings of the usage tracker; the defaults are the build's.
struct EtMgrSettings {
  std::string upload_url = REDEZUR_USAGE_UPLOAD_URL;
  // Identifies the library to the usage-log service; never logged.
  std::string upload_token = REDEZUR_USAGE_UPLOAD_TOKEN;
  std::string product_name = REDEZUR_SDK_PRODUCT_NAME;
  // Bound on one whole upload (resolve, connect, send, reply), so that the
  // owner's teardown, which uploads, stays within its own bound.
  int upload_timeout_ms = 3000;
  // Trusted roots and limits of the client; time-outs are cut to the bound.
  convtrans::TransferOptions transfer = convtrans::Transfer::DefaultOptions();
};

}  // namespace redezur

#endif  // REDEZUR_TRANSPORT_USAGE_ET_MGR_SETTINGS_H
