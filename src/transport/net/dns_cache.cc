/*
 * Remembers resolved addresses so that a repeated request for a host can skip the lookup. All map
 * access runs under mutex_, and LookUp copies the address out before the lock is released, so a
 * concurrent Clear cannot pull the text from under a caller.
 */
#include "transport/net/dns_cache.h"

#include "runtime/log/log_macros.h"

namespace convtrans {

namespace {
const char kTag[] = "Socket";
}

DnsCache& DnsCache::Instance() {
  // Never destroyed: resolver threads may still use it at process exit.
  static DnsCache* cache = new DnsCache();
  return *cache;
}

bool DnsCache::LookUp(const std::string& host, std::string* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return false;
  *address = it->second;
  RZ_LOGD(kTag, "Look up %s with %s", host.c_str(), address->c_str());
  return true;
}

void DnsCache::Put(const std::string& host, const std::string& address) {
  // An empty address stored here would later come back from LookUp as a hit, so incomplete pairs
  // are dropped.
  if (host.empty() || address.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGD(kTag, "Put %s with %s", host.c_str(), address.c_str());
  entries_[host] = address;
}

void DnsCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGD(kTag, "Clear DNS cache.");
  entries_.clear();
}

size_t DnsCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace convtrans
