/*
 * Formats the library's version text from fixed parts and a build date, and builds a one-line JSON
 * record for the log. The functions keep no state between calls.
 */
#include "transport/net/version_utils.h"

#include <json/json.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "VersionUtils";
constexpr const char* kMajor = "1";
constexpr const char* kMiddle = "4";
constexpr const char* kMinor = "13";
constexpr const char* kAppCode = "02E";

#ifndef REDEZUR_BUILD_INFO
// Used only when the build doesn't define the macro itself.
#define REDEZUR_BUILD_INFO "local build"
#endif

}  // namespace

std::string VersionUtils::GetAppCode() { return kAppCode; }

std::string VersionUtils::GetBuildInfo() { return REDEZUR_BUILD_INFO; }

// Reads the date by position: the year from the last four characters, the day from the two at
// offset 4. "Mar  7 2024" gives 2024, 3 and 7 (atoi skips the padding blank), hence
// "V1.4.13-02E-20240307". Null or empty text leaves zeros, ending in "00000000".
std::string VersionUtils::GetVersionForDate(const char* build_date) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string date = build_date ? build_date : "";
  int year = 0;
  int month = 0;
  int day = 0;
  if (date.size() >= 4) year = std::atoi(date.c_str() + date.size() - 4);
  for (int m = 0; m < 12; ++m) {
    if (date.find(kMonths[m]) != std::string::npos) {
      month = m + 1;
      break;
    }
  }
  // substr throws when its start lies past the end, so short text must not reach it.
  if (date.size() >= 6) day = std::atoi(date.substr(4, 2).c_str());
  RZ_LOGV(kTag, "VersionUtils::GetVersion major %s middle %s minor %s", kMajor, kMiddle, kMinor);
  char buf[64];
  snprintf(buf, sizeof(buf), "V%s.%s.%s-%s-%04d%02d%02d", kMajor, kMiddle, kMinor, kAppCode, year,
           month, day);
  RZ_LOGV(kTag, "VersionUtils::GetVersion is %s", buf);
  return buf;
}

// __DATE__ is fixed when this source is compiled, so an incremental build that skips it keeps the
// earlier date.
std::string VersionUtils::GetVersion() { return GetVersionForDate(__DATE__); }

std::string BuildKeypointLog(const std::string& event, const std::string& interaction_type,
                             const std::string& task_id) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  Json::Value record(Json::objectValue);
  record["loginfo"] = "mobile_voice_keypoint";
  record["event"] = event;
  record["interaction_type"] = interaction_type;
  record["taskid"] = task_id;
  record["log_layer"] = "sdk";
  // Milliseconds since the epoch, widened before the multiplication so a 32-bit time_t can't
  // overflow: 1700000000 s and 123456 us give 1700000000123.
  record["timestamp"] = static_cast<Json::Int64>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  // Compact, keys in ascending order, ending in a newline.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, record) + "\n";
}

}  // namespace redezur
