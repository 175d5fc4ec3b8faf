/*
 * Runs a Python HTTP or HTTPS server as a child process and follows it through the lines it
 * prints. Start builds the command line, launches the child and waits for its port, which Url and
 * Domain then use. NextRequest takes the reported requests from the same output. TLS servers share
 * one set of certificates per process.
 */
#include "testing/transport/http_test_server.h"

#include <json/json.h>

#include <cstdlib>
#include <memory>

#include "testing/transport/tls_test_certs.h"

namespace redezur {
namespace testing {
namespace {

// Made once per test process; removed when the process exits.
TlsTestCerts* Certs() {
  static TlsTestCerts certs;
  // Create runs once, on first use, and its result is kept: after a failure every later call
  // returns null without another try.
  static const bool created = certs.Create();
  return created ? &certs : nullptr;
}

}  // namespace

std::string HttpTestCaFile() { return Certs() ? Certs()->ca_file() : std::string(); }

bool HttpTestServer::Start(const Config& config) {
  tls_ = config.tls;
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(REDEZUR_SOURCE_DIR) + "/tests/testing/transport/peers/http_test_server.py",
      "--default-status",
      std::to_string(config.default_status),
      "--default-body",
      config.default_body};
  if (!config.default_case.empty())
    argv.insert(argv.end(), {"--default-case", config.default_case});
  if (tls_) {
    TlsTestCerts* certs = Certs();
    if (certs == nullptr) return false;
    const TlsTestCerts::Pair& pair = config.cert == Cert::kTrusted     ? certs->trusted()
                                     : config.cert == Cert::kWrongHost ? certs->wrong_host()
                                                                       : certs->untrusted();
    argv.insert(argv.end(),
                {"--tls-cert", pair.cert, "--tls-key", pair.key, "--self-host", "localhost"});
  }
  if (!child_.Start(argv)) return false;
  std::string port;
  if (!child_.WaitForLine("PORT ", &port, 15000)) return false;
  // For the line "PORT 8080" the text left is "8080". atoi gives 0 for text that is not a number,
  // which the check below turns into a failed start.
  port_ = std::atoi(port.c_str());
  return port_ > 0;
}

std::string HttpTestServer::Url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + path;
}

std::string HttpTestServer::Domain() const { return "localhost:" + std::to_string(port_); }

bool HttpTestServer::NextRequest(std::string* raw, int timeout_ms) {
  std::string rest;
  if (!child_.WaitForLine("REQ ", &rest, timeout_ms)) return false;
  // The request spans several lines but is reported on one, so it comes wrapped in JSON. raw is
  // written only after a successful parse.
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(rest.data(), rest.data() + rest.size(), &value, &errors)) return false;
  *raw = value["raw"].asString();
  return true;
}

std::string RequestLine(const std::string& raw) {
  const size_t end = raw.find("\r\n");
  // Text without a line end is returned whole.
  return end == std::string::npos ? raw : raw.substr(0, end);
}

}  // namespace testing
}  // namespace redezur
