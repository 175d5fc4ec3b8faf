#ifndef REDEZUR_DIALOG_SESSION_DIALOG_CODES_H
#define REDEZUR_DIALOG_SESSION_DIALOG_CODES_H

namespace redezur {

// Result, exception and event codes of the dialog layer (0 is success).
constexpr int kOrvConnectionFailure = 51;  // the session's connection failed or dropped
constexpr int kOrvModeNotSupported = 310;
constexpr int kOrvJsonInvalid = 311;
constexpr int kOrvJsonNameInvalid = 320;
constexpr int kOrvHttpDnsFailed = 322;
constexpr int kOrvRequestOk = 0;
constexpr int kOrvRequestFormatRefused = -1;
constexpr int kOrvRequestStartFailed = 352;  // connect or start
constexpr int kOrvRequestStopFailed = 353;
constexpr int kOrvRequestCancelFailed = 354;
constexpr int kOrvRequestActionFailed = 361;  // action or attribute update
constexpr int kOrvUrlParseError = 10000018;
constexpr int kOrvJsonReaderFail = 10000031;

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_DIALOG_CODES_H
