#ifndef REDEZUR_TRANSPORT_NET_VERSION_UTILS_H
#define REDEZUR_TRANSPORT_NET_VERSION_UTILS_H

#include <string>

namespace redezur {

class VersionUtils {
 public:
  // "V<major>.<middle>.<minor>-<app code>-<yyyymmdd of the build date>".
  static std::string GetVersion();
  // The same from an explicit compiler date text ("Mmm dd yyyy").
  static std::string GetVersionForDate(const char* build_date);
  static std::string GetAppCode();
  static std::string GetBuildInfo();
};

// One-line JSON record marking a key point of a conversation in the log.
std::string BuildKeypointLog(const std::string& event, const std::string& interaction_type,
                             const std::string& task_id);

}  // namespace redezur

#endif  // REDEZUR_TRANSPORT_NET_VERSION_UTILS_H
