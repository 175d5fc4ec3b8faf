#ifndef REDEZUR_TRANSPORT_NET_DNS_CACHE_H
#define REDEZUR_TRANSPORT_NET_DNS_CACHE_H

#include <map>
#include <mutex>
#include <string>

namespace convtrans {

// Process-wide map from host name to dotted IPv4 text. Entries stay until
// the whole cache is cleared (after any failed resolution or connect).
class DnsCache {
 public:
  static DnsCache& Instance();

  bool LookUp(const std::string& host, std::string* address);
  void Put(const std::string& host, const std::string& address);
  void Clear();
  size_t Size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_DNS_CACHE_H
