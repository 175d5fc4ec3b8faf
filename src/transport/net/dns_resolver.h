#ifndef REDEZUR_TRANSPORT_NET_DNS_RESOLVER_H
#define REDEZUR_TRANSPORT_NET_DNS_RESOLVER_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace convtrans {

// One resolution in flight, shared by the registry, its waiters and its
// worker thread.
struct DnsRequest {
  explicit DnsRequest(const std::string& name) : host(name) {}
  ~DnsRequest();

  std::string host;
  std::string address;  // dotted IPv4; empty until resolved or after failure
  std::string error;
  bool done = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::thread worker;
};

// Process-wide registry of resolutions in flight.
struct DnsWorkers {
  static constexpr size_t kMaxInFlight = 4;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DnsRequest>> requests;

  // Erases finished requests (joining their workers). Caller holds mutex.
  void PruneLocked();
  static std::shared_ptr<DnsWorkers> Instance();
};

// Resolves host to a dotted IPv4 address on a worker thread, waiting at
// most timeout_ms; uses and fills the DNS cache. False with *error set on
// failure or time-out (the cache is then cleared).
bool GetInetAddressByHostname(const std::string& host, std::string* address, int timeout_ms,
                              std::string* error);

// The blocking lookup run by the workers (getaddrinfo, IPv4). Tests may
// replace it to model a slow resolver; null restores the default.
using HostResolverFn =
    std::function<bool(const std::string& host, std::string* address, std::string* error)>;
void SetHostResolverForTesting(HostResolverFn resolver);

}  // namespace convtrans

#endif  // REDEZUR_TRANSPORT_NET_DNS_RESOLVER_H
