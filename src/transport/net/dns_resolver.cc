/*
 * Turns host names into IPv4 text without letting a slow lookup hold the caller past its time
 * limit. GetInetAddressByHostname tries the cache, then joins or starts a DnsRequest in the
 * registry and waits on its condition variable while a worker thread does the blocking lookup. The
 * worker publishes its result under the request's mutex; a waiter copies it, prunes the registry
 * and fills the cache. Where both locks are needed, the registry's mutex is taken before a
 * request's, and that order must be kept.
 */
#include "transport/net/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <system_error>

#include "platform/thread_name.h"
#include "runtime/log/log_macros.h"
#include "transport/net/dns_cache.h"

namespace convtrans {

namespace {

const char kTag[] = "Socket";

// Allocated once and never destroyed, like the override below, because a worker still blocked in a
// lookup may use them while the process exits.
std::mutex& ResolverMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
HostResolverFn& ResolverOverride() {
  static HostResolverFn* fn = new HostResolverFn();
  return *fn;
}

// getaddrinfo is the thread-safe lookup; only IPv4 results are taken, as
// the connect path is IPv4.
bool ResolveWithGetaddrinfo(const std::string& host, std::string* address, std::string* error) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list the same address once per type; only the first
  // result is used.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    // For EAI_SYSTEM the cause is in errno, not in the return code, so gai_strerror has no detail
    // to give.
    const char* text = rc == EAI_SYSTEM ? "system error" : gai_strerror(rc);
    RZ_LOGE(kTag, "getaddrinfo error: %s", text);
    *error = std::string(" getaddrinfo err") + " host=" + host + " error=" + text;
    if (result) freeaddrinfo(result);
    return false;
  }
  char text[INET_ADDRSTRLEN] = {0};
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
  bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(result);
  if (!ok) {
    *error = std::string(" getaddrinfo err") + " host=" + host + " error=inet_ntop failed";
    return false;
  }
  *address = text;
  return true;
}

void async_dns_resolve_thread_fn(std::shared_ptr<DnsRequest> request,
                                 std::shared_ptr<DnsWorkers> registry) {
  (void)registry;  // keeps the registry alive while this worker runs
  RZ_LOGD(kTag, "[Key Thread] (async_dns_resolve_thread_fn) begin ...");
  redezur::platform::SetCurrentThreadOsName("async_dns");
  RZ_LOGD(kTag, "start request dns [%s] in async_dns_resolve_thread_fn", request->host.c_str());
  std::string address;
  std::string error;
  // An exception that left the thread function would terminate the process, so it is turned into a
  // failed result that waiters can read.
  try {
    HostResolverFn resolver;
    {
      // The resolver is copied under the lock and called outside it, so a slow lookup does not
      // block SetHostResolverForTesting or other workers.
      std::lock_guard<std::mutex> lock(ResolverMutex());
      resolver = ResolverOverride();
    }
    bool ok = resolver ? resolver(request->host, &address, &error)
                       : ResolveWithGetaddrinfo(request->host, &address, &error);
    // Waiters take a non-empty address as the sign of success, so text left by a failed resolver
    // must not survive.
    if (!ok) address.clear();
    RZ_LOGD(kTag, "[Key Thread] (async_dns_resolve_thread_fn) done");
  } catch (...) {
    address.clear();
    error = "DNS resolver exception";
  }
  {
    // The three fields change under one lock, so a waiter that sees done also sees the matching
    // address and error.
    std::lock_guard<std::mutex> lock(request->mutex);
    request->address = address;
    request->error = error;
    request->done = true;
  }
  request->cv.notify_all();
}

}  // namespace

DnsRequest::~DnsRequest() {
  if (!worker.joinable()) return;
  // A thread cannot join itself, so if the worker drops the last reference it detaches. Leaving
  // the thread joinable would make the std::thread destructor terminate the process.
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

std::shared_ptr<DnsWorkers> DnsWorkers::Instance() {
  // Kept to the end of the process (workers share its ownership).
  static auto* instance = new std::shared_ptr<DnsWorkers>(std::make_shared<DnsWorkers>());
  return *instance;
}

void DnsWorkers::PruneLocked() {
  for (auto it = requests.begin(); it != requests.end();) {
    bool done;
    {
      // Held only to read done: the erase below may destroy the request together with this mutex,
      // which must be unlocked by then.
      std::lock_guard<std::mutex> lock(it->second->mutex);
      done = it->second->done;
    }
    if (done) {
      // The join is short even though the registry's mutex is held, since a worker sets done after
      // its lookup and then only notifies and returns.
      if (it->second->worker.joinable()) it->second->worker.join();
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
}

void SetHostResolverForTesting(HostResolverFn resolver) {
  std::lock_guard<std::mutex> lock(ResolverMutex());
  ResolverOverride() = std::move(resolver);
}

bool GetInetAddressByHostname(const std::string& host, std::string* address, int timeout_ms,
                              std::string* error) {
  if (host.empty()) {
    RZ_LOGE(kTag, "getaddrinfo error: empty hostname");
    return false;
  }
  if (DnsCache::Instance().LookUp(host, address)) {
    RZ_LOGD(kTag, "DNS cache hit for %s -> %s", host.c_str(), address->c_str());
    return true;
  }
  error->clear();
  RZ_LOGD(kTag, "resolved_dns start");
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<DnsWorkers> registry = DnsWorkers::Instance();
  std::shared_ptr<DnsRequest> request;
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    registry->PruneLocked();
    auto it = registry->requests.find(host);
    // Callers asking for the same host share one lookup, and joining needs no free slot. With four
    // other hosts in flight, a fifth host is refused at once, while a second caller for one of the
    // four still gets in.
    if (it != registry->requests.end()) {
      request = it->second;
    } else if (registry->requests.size() < DnsWorkers::kMaxInFlight) {
      request = std::make_shared<DnsRequest>(host);
      registry->requests[host] = request;
      try {
        // The worker may finish before this assignment does. Holding the registry's mutex keeps
        // PruneLocked away from the worker field until it is set.
        request->worker = std::thread(async_dns_resolve_thread_fn, request, registry);
      } catch (const std::system_error& e) {
        registry->requests.erase(host);
        address->clear();
        *error = std::string("DNS thread start failed: ") + e.what();
        return false;
      }
    } else {
      address->clear();
      *error = "DNS resolver capacity reached";
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(request->mutex);
  // The deadline counts from start, so time spent on pruning or on waiting for the registry's
  // mutex comes out of timeout_ms.
  bool done = request->cv.wait_until(lock, start + std::chrono::milliseconds(timeout_ms),
                                     [&] { return request->done; });
  if (done && !request->address.empty()) {
    std::string resolved = request->address;
    // PruneLocked locks this request's mutex as well, so keeping it here would deadlock.
    lock.unlock();
    {
      std::lock_guard<std::mutex> reg_lock(registry->mutex);
      registry->PruneLocked();
    }
    *address = resolved;
    RZ_LOGD(kTag, "resolve dns done with %s", resolved.c_str());
    DnsCache::Instance().Put(host, resolved);
    return true;
  }
  if (done) {
    *error =
        std::string(" GetInetAddressByHostname fail") + " host=" + host + "  " + request->error;
    lock.unlock();
    DnsCache::Instance().Clear();
    return false;
  }
  lock.unlock();
  RZ_LOGE(kTag, "DNS resolve timeout for %s (%d ms)", host.c_str(), timeout_ms);
  address->clear();
  *error = std::string(" GetInetAddressByHostname timeout") + " host=" + host +
           " timeout=" + std::to_string(timeout_ms);
  // The request stays registered and keeps its slot until its lookup ends. A later call for the
  // host joins it if it is still running; if it has finished, that call prunes it and starts a new
  // lookup.
  DnsCache::Instance().Clear();
  return false;
}

}  // namespace convtrans
