#ifndef REDEZUR_TRANSPORT_NET_TRANSPORT_CODES_H
#define REDEZUR_TRANSPORT_NET_TRANSPORT_CODES_H

namespace redezur {

// Result and exception codes of the transport layer (0 is success).
// Connection set-up
constexpr int kTransportConnectFailed = 51;  // no TCP connection (address, DNS, connect)
constexpr int kWsUpgradeRefused = 301;       // the peer refused or never answered the upgrade
constexpr int kWsTlsSetupFailed = 312;       // TLS context, session, host name or BIO
constexpr int kWsTlsHandshakeFailed = 313;
constexpr int kWsHandshakeFailed = 314;  // upgrade request unsent or its reply unusable
constexpr int kWsNameNotResolved = 315;  // the host name gave no address
// Access token: a setting left empty
constexpr int kTokenNoAccessKeyId = 500;
constexpr int kTokenNoAccessKeySecret = 501;
constexpr int kTokenNoDomain = 503;
constexpr int kTokenNoAction = 504;
constexpr int kTokenNoServerVersion = 505;
constexpr int kTokenNoResourcePath = 506;
constexpr int kTokenNoRegionId = 507;
// Access token: the request
constexpr int kTokenNoConnection = 509;
constexpr int kTokenSendFailed = 511;
constexpr int kTokenNoReply = 512;
// Usage records
constexpr int kUsageUploadFailed = 600;

}  // namespace redezur

#endif  // REDEZUR_TRANSPORT_NET_TRANSPORT_CODES_H
