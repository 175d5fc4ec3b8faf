/*
 * Turns a host and port into socket addresses within a time limit. Numeric addresses are converted
 * on the caller's thread; names go to a detached thread that reports through a shared Lookup, on
 * which the caller waits. On success *out holds at least one address, and on failure it is empty.
 */
#include "transport/http/http_resolver.h"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace convtrans {
namespace {

// Shared by the caller and the helper thread and freed by whichever lets go last. The mutex guards
// the other fields; result and addresses count only once done is true.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int result = 0;
  std::vector<HttpAddress> addresses;
};

int RunGetaddrinfo(const std::string& host, const std::string& service, bool numeric,
                   std::vector<HttpAddress>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port, so no service name is looked up. AI_NUMERICHOST makes a host
  // name fail instead of starting a query that could block.
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return rc;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps the memcpy below within a.addr.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HttpAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out->push_back(a);
  }
  freeaddrinfo(list);
  // A list without a usable entry counts as a failure, so 0 means there is an address to try.
  return out->empty() ? EAI_NONAME : 0;
}

}  // namespace

bool ResolveHttpHost(const std::string& host, int port, bool numeric_only, int timeout_ms,
                     std::vector<HttpAddress>* out, std::string* error) {
  out->clear();
  if (host.empty() || port <= 0 || port > 65535) {
    *error = "bad host or port";
    return false;
  }
  const std::string service = std::to_string(port);
  if (numeric_only) {
    const int rc = RunGetaddrinfo(host, service, true, out);
    if (rc != 0) *error = gai_strerror(rc);
    return rc == 0;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // Captured by value, because the caller's strings may be gone before getaddrinfo returns.
    std::thread([lookup, host, service] {
      std::vector<HttpAddress> found;
      // Runs without the lock: a timed-out wait_for must take the mutex again before it returns,
      // and would otherwise hang as long as the lookup does.
      const int rc = RunGetaddrinfo(host, service, false, &found);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->result = rc;
      lookup->addresses = std::move(found);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    *error = "no resolver thread";
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began as well as spurious
  // wake-ups.
  if (!lookup->done_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                [&] { return lookup->done; })) {
    *error = "name resolution timed out";
    return false;
  }
  if (lookup->result != 0) {
    *error = gai_strerror(lookup->result);
    return false;
  }
  *out = std::move(lookup->addresses);
  return true;
}

}  // namespace convtrans
