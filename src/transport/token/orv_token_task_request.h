#ifndef REDEZUR_TRANSPORT_TOKEN_ORV_TOKEN_TASK_REQUEST_H
#define REDEZUR_TRANSPORT_TOKEN_ORV_TOKEN_TASK_REQUEST_H

#include <map>
#include <string>

namespace redezur {

// Signs a token-service query and runs the request. Keeps no state; one
// shared instance serves every OrvToken.
class TaskRequest {
 public:
  // Name to value, in ascending byte order of the names.
  using Params = std::map<std::string, std::string>;

  static const TaskRequest& Instance();

  // Adds the signing members (format, method, a new nonce, version, the
  // current UTC time) and returns the signed query.
  std::string BuildSignedQuery(Params params, const std::string& secret) const;
  // The signed query of params that already hold every member but the
  // signature: every pair once, in name order, Signature among them.
  static std::string SignQuery(Params params, const std::string& secret);
  static std::string CanonicalQuery(const Params& params);
  static std::string StringToSign(const std::string& canonical_query);
  // Base64 of HMAC-SHA1 keyed with secret + "&"; empty on failure.
  static std::string Sign(const std::string& string_to_sign, const std::string& secret);
  static std::string UrlEncode(const std::string& text);
  // The request line and fields sent for host and path (path without its
  // leading "/").
  static std::string BuildRequestText(const std::string& host, const std::string& path);

  // GET of the URL; 0 with the body in *reply, else 509, 511 or 512.
  int Request(const std::string& url, std::string* reply) const;
};

}  // namespace redezur

#endif  // REDEZUR_TRANSPORT_TOKEN_ORV_TOKEN_TASK_REQUEST_H
