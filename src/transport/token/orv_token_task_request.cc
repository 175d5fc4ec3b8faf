/*
 * Turns a parameter map into a signed GET query and, separately, fetches a URL and returns the
 * reply as text. BuildSignedQuery adds the signing members and passes the map to SignQuery, which
 * puts the pairs in canonical form, wraps that in the string to sign, signs it and adds the
 * signature to the query. Request opens one connection for each call and closes it on every path.
 * No call leaves state behind for the next.
 */
#include "transport/token/orv_token_task_request.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "runtime/log/log_macros.h"
#include "runtime/util/time_utils.h"
#include "runtime/util/uuid_utils.h"
#include "transport/http/http_url_encode.h"
#include "transport/http/transfer.h"
#include "transport/net/transport_codes.h"

namespace redezur {
namespace {

constexpr const char* kTag = "TaskRequest";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

const TaskRequest& TaskRequest::Instance() {
  // Never deleted, so it stays usable while other static objects are destroyed. The language runs
  // this initialisation once, even when threads race to the first call.
  static const TaskRequest* instance = new TaskRequest;
  return *instance;
}

std::string TaskRequest::UrlEncode(const std::string& text) {
  return convtrans::HttpUrlEncode(text);
}

std::string TaskRequest::CanonicalQuery(const Params& params) {
  std::string out;
  for (const auto& pair : params) {
    if (!out.empty()) out += "&";
    // The encoder writes a blank as "+", but the text to be signed needs "%20". A literal plus is
    // already "%2B" by then and is not touched: "a b+c" gives "a%20b%2Bc".
    out += ReplaceAll(UrlEncode(pair.first), "+", "%20") + "=" +
           ReplaceAll(UrlEncode(pair.second), "+", "%20");
  }
  return out;
}

std::string TaskRequest::StringToSign(const std::string& canonical_query) {
  // The canonical query is encoded a second time as a whole, so "a=b%20c" becomes "a%3Db%2520c".
  return "GET&" + UrlEncode("/") + "&" + UrlEncode(canonical_query);
}

std::string TaskRequest::Sign(const std::string& string_to_sign, const std::string& secret) {
  if (string_to_sign.empty()) return std::string();
  const std::string key = secret + "&";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(),
           digest, &digest_len) == nullptr) {
    return std::string();
  }
  // Base64 writes 4 characters for every 3 bytes begun, plus a closing NUL. The 20 bytes of SHA-1
  // need 4 * 7 + 1 = 29, and the returned n is 28, without the NUL.
  std::vector<unsigned char> encoded(4 * ((digest_len + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), digest, static_cast<int>(digest_len));
  if (n <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

std::string TaskRequest::SignQuery(Params params, const std::string& secret) {
  // A signature left in the map by the caller must not become part of the signed text.
  params.erase("Signature");
  const std::string signature = Sign(StringToSign(CanonicalQuery(params)), secret);
  RZ_LOGV(kTag, "signature:%s", signature.c_str());
  // Base64 may hold "+", "/" and "=", so it is encoded here, once. The loop below copies it as it
  // is, or "%3D" would turn into "%253D".
  params["Signature"] = UrlEncode(signature);
  std::string out;
  for (const auto& pair : params) {
    out +=
        "&" + pair.first + "=" + (pair.first == "Signature" ? pair.second : UrlEncode(pair.second));
  }
  return out.empty() ? out : out.substr(1);
}

std::string TaskRequest::BuildSignedQuery(Params params, const std::string& secret) const {
  const std::string timestamp = GetIso8601UtcTime();
  const std::string nonce = GenerateUuidText();
  // These assignments overwrite any values the caller gave under the same names.
  params["Format"] = "JSON";
  params["SignatureMethod"] = "HMAC-SHA1";
  params["SignatureNonce"] = nonce;
  params["SignatureVersion"] = "1.0";
  params["Timestamp"] = timestamp;
  RZ_LOGV(kTag, "timetamp:%s", timestamp.c_str());
  RZ_LOGV(kTag, "Uuid:%s", nonce.c_str());
  return SignQuery(std::move(params), secret);
}

std::string TaskRequest::BuildRequestText(const std::string& host, const std::string& path) {
  return "GET /" + path + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" + "User-Agent: curl/7.49.1" +
         "\r\n" + "Accept:*/*\r\n" + "\r\n";
}

// *reply is written only on success; on an error it keeps its old content.
int TaskRequest::Request(const std::string& url, std::string* reply) const {
  RZ_LOGD(kTag, "Token request ...");
  convtrans::Transfer transfer(true);
  if (!transfer.Connect(url, "", false)) {
    RZ_LOGE(kTag, "url illegal");
    transfer.Disconnect();
    return kTokenNoConnection;
  }
  const std::string request = BuildRequestText(transfer.GetHost(), transfer.GetPath());
  if (transfer.Send(request.c_str()) < 0) {
    RZ_LOGE(kTag, " send data to server fail");
    transfer.Disconnect();
    return kTokenSendFailed;
  }
  const char* body = transfer.ReadResponse();
  if (body == nullptr) {
    transfer.Disconnect();
    return kTokenNoReply;
  }
  // The reply is a JSON text and reaches the host as a C string: one that
  // holds a NUL byte would be cut there and read as less than was sent.
  const size_t size = transfer.ResponseSize();
  const size_t text = std::strlen(body);
  if (text != size) {
    RZ_LOGE(kTag, "the reply holds a NUL byte at %zu of its %zu bytes, refused", text, size);
    transfer.Disconnect();
    return kTokenNoReply;
  }
  reply->assign(body, size);
  transfer.Disconnect();
  RZ_LOGD(kTag, "Token request done");
  return 0;
}

}  // namespace redezur
