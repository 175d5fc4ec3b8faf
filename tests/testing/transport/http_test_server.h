#ifndef REDEZUR_TESTS_TESTING_TRANSPORT_HTTP_TEST_SERVER_H
#define REDEZUR_TESTS_TESTING_TRANSPORT_HTTP_TEST_SERVER_H

#include <string>
#include <vector>

#include "testing/base/child_process.h"

namespace redezur {
namespace testing {

// The loopback Python HTTP(S) peer of tests/testing/transport/peers. Paths pick
// its replies; other paths get the default status and body.
class HttpTestServer {
 public:
  enum class Cert { kTrusted, kWrongHost, kUntrusted };
  struct Config {
    bool tls = false;
    Cert cert = Cert::kTrusted;
    int default_status = 200;
    std::string default_body = "{\"ok\":true}";
    // When set, paths that name no reply get this one (e.g. "stall").
    std::string default_case;
  };

  HttpTestServer() = default;
  ~HttpTestServer() { Stop(); }

  bool Start(const Config& config);
  void Stop() { child_.Stop(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" or "https://localhost:<port>/" plus path.
  std::string Url(const std::string& path) const;
  // Host and port as a token domain: "localhost:<port>".
  std::string Domain() const;
  // The raw request line and header lines of the next request received.
  bool NextRequest(std::string* raw, int timeout_ms = 10000);

 private:
  ChildProcess child_;
  bool tls_ = false;
  int port_ = 0;
};

// The test CA the trusted server certificates chain to; empty when the
// certificates could not be made.
std::string HttpTestCaFile();

// The request line ("GET /x HTTP/1.1") of a raw request.
std::string RequestLine(const std::string& raw);

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_TRANSPORT_HTTP_TEST_SERVER_H
