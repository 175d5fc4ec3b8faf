// The token service's reply as the token call reads it, over TLS from a
// server of the fuzzer's own: the HTTP response, its body tidied (strings
// holding JSON nested back in), parsed, and the token, its expiry and the
// error fields taken from it. The first byte picks the piece size the
// server writes in and whether the rest is a whole response (64 and above)
// or a body the server sends with a 200 head. A call that fails must hand
// back no token and no reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_loader_support.h"
#include "https_fuzz_server.h"
#include "redezur/orv_token.h"
#include "transport/http/transfer.h"

namespace {

https_fuzz::Server& TheServer() {
  static https_fuzz::Server* server = [] {
    fuzz_loader::Quiet();
    https_fuzz::Server* made = &https_fuzz::Server::Get(fuzz_loader::ScratchDir());
    convtrans::TransferOptions options = convtrans::Transfer::DefaultOptions();
    options.trust.ca_file = made->ca_file();
    options.timeouts.read_ms = 3000;
    options.total_timeout_ms = 8000;
    // A redirect would lead the call to any host the reply names.
    options.max_redirects = 0;
    convtrans::Transfer::SetDefaultOptions(options);
    return made;
  }();
  return *server;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  https_fuzz::Server& server = TheServer();
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] < 64) {
    server.SetResponse("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(bytes.size()) + "\r\n\r\n" + bytes,
                       1 + data[0]);
  } else {
    server.SetResponse(bytes, 1 + data[0] % 64);
  }
  redezur::OrvToken token;
  token.setKeySecret("secret");
  token.setAccessKeyId("key-id");
  token.setDomain("localhost:" + std::to_string(server.port()));
  const int code = token.applyOrvToken();
  if (code != 0) {
    Check(*token.getToken() == '\0' && token.getExpireTime() == 0 &&
          *token.getAllResponse() == '\0');
  } else {
    Check(*token.getAllResponse() != '\0');
  }
  return 0;
}
