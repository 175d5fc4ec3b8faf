#ifndef REDEZUR_TRANSPORT_USAGE_ET_MGR_H
#define REDEZUR_TRANSPORT_USAGE_ET_MGR_H

#include <json/json.h>

#include <mutex>
#include <string>

#include "transport/usage/et_mgr_settings.h"

namespace redezur {

// Collects usage facts of a conversation into one JSON record and uploads
// it to the usage-log service. Every operation runs under one mutex, the
// upload included, on the caller's thread; each upload is bounded by
// EtMgrSettings::upload_timeout_ms and uses only what the call itself owns,
// so destroying the tracker (which may upload) is bounded too.
class EtMgr {
 public:
  EtMgr();
  explicit EtMgr(const EtMgrSettings& settings);
  ~EtMgr();
  EtMgr(const EtMgr&) = delete;
  EtMgr& operator=(const EtMgr&) = delete;

  // work_mode: 1 keyword spotting, 2 authorisation registration. A
  // non-empty url replaces the upload URL.
  int Initialize(int work_mode, const Json::Value& config, const std::string& url);
  // Merges the record; uploads when send_now or the send mode asks. The
  // upload's result (0 or 600), or 0.
  int Update(const Json::Value& record, bool send_now);

  // "POST /<path> HTTP/1.1" with Host, Content-Type, Accept and a zero
  // Content-Length; the usage record travels in the query.
  static void BuildHttpPostRequest(std::string* out, const std::string& host,
                                   const std::string& path);
  // Form encoding (blank to "+", other bytes outside [A-Za-z0-9-_.~] as %XX).
  static std::string UrlEncode(const std::string& text);

  // For tests and diagnostics.
  bool initialized() const;
  int send_mode() const;
  Json::Value content() const;

 private:
  void InitDefaults();
  void ReleaseLocked();
  int SendLocked();
  int SpliceUrl(std::string* out);
  Json::Value BuildRecordLocked() const;
  std::string MaskToken(const std::string& text) const;

  mutable std::mutex mutex_;
  EtMgrSettings settings_;
  bool initialized_ = false;
  int send_mode_ = 0;
  int service_ = 0;
  std::string url_;
  std::string app_name_;
  std::string app_key_;
  std::string device_id_;
  Json::Value sdk_info_;
  Json::Value hard_info_;
  Json::Value context_;
  Json::Value content_;
};

}  // namespace redezur

#endif  // REDEZUR_TRANSPORT_USAGE_ET_MGR_H
