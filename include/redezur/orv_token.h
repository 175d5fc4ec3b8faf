#ifndef REDEZUR_ORV_TOKEN_H
#define REDEZUR_ORV_TOKEN_H

#include <cstdint>
#include <string>

#include "redezur/export.h"

namespace redezur {

// Obtains an access token for the cloud service from its token service with
// one signed HTTPS request. The key id, secret and security token stay in
// memory only: they are never logged, and the secret never leaves the
// process (it only keys the signature). Runs on the calling thread.
// Exported whole, so that a host may derive from it: its type information
// and virtual table are part of the API.
class REDEZUR_EXPORT OrvToken {
 public:
  // Every setting starts empty.
  REDEZUR_EXPORT OrvToken();
  REDEZUR_EXPORT virtual ~OrvToken();

  // The settings applyOrvToken needs, each kept as given; all but the
  // security token are required (500 to 507 when one is empty).
  // The access key's secret: signs the request, never sent.
  REDEZUR_EXPORT void setKeySecret(const std::string& secret);
  // The access key's id (the request's AccessKeyId).
  REDEZUR_EXPORT void setAccessKeyId(const std::string& id);
  // Optional: a temporary credential's token (SecurityToken), sent when
  // not empty.
  REDEZUR_EXPORT void setSecurityToken(const std::string& token);
  // Host name of the token service, optionally followed by ":" and a port.
  REDEZUR_EXPORT void setDomain(const std::string& domain);
  // The service's API version (the request's Version). Also sets the
  // resource path to "/wyx/" + version + "/tokens".
  REDEZUR_EXPORT void setServerVersion(const std::string& version);
  // Replaces that resource path; an empty one makes applyOrvToken 506.
  REDEZUR_EXPORT void setServerResourcePath(const std::string& path);
  // The region of the service (the request's RegionId).
  REDEZUR_EXPORT void setRegionId(const std::string& region);
  // The operation asked of the token service (the request's Action).
  REDEZUR_EXPORT void setAction(const std::string& action);

  // 0 when a reply was read (it may still carry an error: read getToken and
  // getErrorMsg); 500 to 507 for an empty setting; 509 no connection, 511
  // the request could not be sent, 512 no reply. Every call starts from an
  // empty token, expire time, error message and reply.
  REDEZUR_EXPORT int applyOrvToken();

  // Pointers into this object, valid until that text changes or the object
  // is destroyed. After applyOrvToken: the error (the name of the empty
  // setting, or the reply's ErrMsg or Code), the token (the reply's
  // Token.Id), its expire time (Token.ExpireTime, 0 when absent) and the
  // whole reply; each empty when the call gave none.
  REDEZUR_EXPORT const char* getErrorMsg();
  REDEZUR_EXPORT const char* getToken();
  REDEZUR_EXPORT int getExpireTime();
  REDEZUR_EXPORT const char* getAllResponse();

 private:
  void parseResponse(const std::string& reply);

  std::string access_key_secret_;
  std::string access_key_id_;
  std::string security_token_;
  std::string domain_;
  std::string server_version_;
  std::string server_resource_path_;
  std::string region_id_;
  std::string action_;
  std::string error_msg_;
  std::string token_;
  std::string reply_;
  int32_t expire_time_;
};

}  // namespace redezur

#endif  // REDEZUR_ORV_TOKEN_H
