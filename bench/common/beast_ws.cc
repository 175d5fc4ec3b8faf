/*
 * Wraps Boost.Beast's WebSocket streams behind one object that holds at most one of them, plain or
 * TLS. On a client, Connect builds the stream on the object's own loop; on a server, ServeAccepted
 * wraps a descriptor and Accept moves that socket into the stream. The later calls go to whichever
 * stream is set, and received bytes gather in one buffer until they are consumed. The read limit
 * outlives a stream and is put on the next one, while text mode belongs to the current stream
 * alone.
 */
#include "common/beast_ws.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <utility>

namespace redezur::bench {

struct BeastWs::Tls::Impl {
  explicit Impl(boost::asio::ssl::context::method method) : context(method) {}
  boost::asio::ssl::context context;
  // Set only by Client with a CA file: Connect then matches the certificate against the IP
  // address. ClientFor leaves it false and matches `name` instead.
  bool verify = false;
  // Checked by name, as the library checks, when not empty.
  std::string name;
};

struct BeastWs::Impl {
  using Plain = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  using Secure =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

  // A client's: its own loop, which blocking calls never run.
  Impl() : ioc(std::in_place) {}
  // A server's: the socket its acceptor gave.
  explicit Impl(boost::asio::ip::tcp::socket socket) : accepted(std::move(socket)) {}

  // Declared before the sockets and streams so that it is destroyed after them, as they must not
  // outlive their loop. Empty on a server's side, so the Run calls and Connect need a client's
  // object.
  std::optional<boost::asio::io_context> ioc;
  std::optional<boost::asio::ip::tcp::socket> accepted;
  // At most one of `plain` and `secure` is set: Connect clears both before it fills one, and
  // Accept can fill one only once, from `accepted`.
  std::optional<Plain> plain;
  std::optional<Secure> secure;
  boost::beast::flat_buffer buffer;
  size_t read_message_max = 0;
  std::string authorization;
};

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kAddress = "127.0.0.1";

template <class Stream>
void ApplyReadMessageMax(Stream& ws, size_t bytes) {
  // Zero leaves the stream's limit alone. After 1024 and then 0, the open stream keeps 1024, but
  // the next one starts with Beast's default.
  if (bytes > 0) ws.read_message_max(bytes);
}

template <class Stream>
void Decorate(Stream& ws, const std::string& authorization) {
  if (authorization.empty()) return;
  // The value is captured by copy because Beast calls the decorator later, while the handshake
  // builds its request. It must therefore be set before the handshake.
  ws.set_option(
      websocket::stream_base::decorator([authorization](websocket::request_type& request) {
        request.set(http::field::authorization, authorization);
      }));
}

}  // namespace

BeastWs::Tls::Tls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BeastWs::Tls::~Tls() = default;

std::unique_ptr<BeastWs::Tls> BeastWs::Tls::Server(const std::string& cert_file,
                                                   const std::string& key_file) {
  std::unique_ptr<Tls> tls(new Tls(std::make_unique<Impl>(ssl::context::tls_server)));
  beast::error_code ec;
  tls->impl_->context.use_certificate_chain_file(cert_file, ec);
  // Tried only if the chain loaded, since a successful key load would clear the earlier error and
  // ok() would hide it.
  if (!ec) tls->impl_->context.use_private_key_file(key_file, ssl::context::pem, ec);
  tls->ok_ = !ec;
  return tls;
}

std::unique_ptr<BeastWs::Tls> BeastWs::Tls::Client(const std::string& ca_file) {
  std::unique_ptr<Tls> tls(new Tls(std::make_unique<Impl>(ssl::context::tls_client)));
  ssl::context& context = tls->impl_->context;
  if (ca_file.empty()) {
    context.set_verify_mode(ssl::verify_none);
    return tls;
  }
  beast::error_code ec;
  context.set_default_verify_paths(ec);
  // This call overwrites `ec`, so ok() tells whether `ca_file` loaded, not whether the default
  // paths did.
  context.load_verify_file(ca_file, ec);
  tls->ok_ = !ec;
  context.set_verify_mode(ssl::verify_peer);
  tls->impl_->verify = true;
  return tls;
}

std::unique_ptr<BeastWs::Tls> BeastWs::Tls::ClientFor(const std::string& host) {
  std::unique_ptr<Tls> tls(new Tls(std::make_unique<Impl>(ssl::context::tls_client)));
  ssl::context& context = tls->impl_->context;
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  context.set_default_verify_paths(ec);
  context.set_verify_mode(ssl::verify_peer);
  tls->impl_->name = host;
  return tls;
}

BeastWs::BeastWs() : impl_(std::make_unique<Impl>()) {}
BeastWs::BeastWs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BeastWs::~BeastWs() = default;

void BeastWs::ServeAccepted(int fd, const std::function<void(BeastWs&)>& serve) {
  // One loop for every server side, as an acceptor's sockets share its loop.
  static net::io_context* const accepted = new net::io_context();
  tcp::socket socket(*accepted);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  // The socket did not take `fd`, so it is closed here. Once assigned, it is closed with
  // `connection`, and `serve` must not keep the reference after it returns.
  if (ec) {
    ::close(fd);
    return;
  }
  BeastWs connection(std::unique_ptr<Impl>(new Impl(std::move(socket))));
  serve(connection);
}

bool BeastWs::Connect(int port, const std::string& host, const std::string& path, const Tls* tls) {
  Reset();
  const tcp::endpoint endpoint(net::ip::make_address(kAddress), static_cast<uint16_t>(port));
  beast::error_code ec;
  // In both branches each network step runs only while `ec` is clear, so the first failure is the
  // one reported. A failed stream stays in place until the next Connect or Reset.
  if (tls != nullptr) {
    Impl::Secure& ws = impl_->secure.emplace(*impl_->ioc, tls->impl_->context);
    beast::get_lowest_layer(ws).connect(endpoint, ec);
    if (!ec) beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ec);
    SSL* handle = ws.next_layer().native_handle();
    // The expected address or name has to be on the handle before the TLS handshake, which does
    // the checking and sends the SNI name in its first message.
    if (tls->impl_->verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), kAddress);
    if (!tls->impl_->name.empty()) {
      const char* name = tls->impl_->name.c_str();
      SSL_set_tlsext_host_name(handle, name);
      // Refuses wildcards that fill only part of a label, such as "w*.example.com";
      // "*.example.com" still matches.
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(handle, name);
    }
    if (!ec) ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (!ec) Decorate(ws, impl_->authorization);
    if (!ec) ws.handshake(host, path, ec);
    if (!ec) ApplyReadMessageMax(ws, impl_->read_message_max);
  } else {
    Impl::Plain& ws = impl_->plain.emplace(*impl_->ioc);
    ws.next_layer().connect(endpoint, ec);
    if (!ec) ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) Decorate(ws, impl_->authorization);
    if (!ec) ws.handshake(host, path, ec);
    if (!ec) ApplyReadMessageMax(ws, impl_->read_message_max);
  }
  if (ec) error_ = ec.message();
  return !ec;
}

bool BeastWs::Accept(const Tls* tls) {
  // The socket is moved out below, so a second Accept, or one on a client's object, returns false.
  if (!impl_->accepted) return false;
  beast::error_code ec;
  if (tls != nullptr) {
    Impl::Secure& ws = impl_->secure.emplace(std::move(*impl_->accepted), tls->impl_->context);
    impl_->accepted.reset();
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return false;
    ApplyReadMessageMax(ws, impl_->read_message_max);
    // Here Beast reads the upgrade request itself, so target() is not filled in for TLS
    // connections.
    ws.accept(ec);
    return !ec;
  }
  http::request<http::string_body> request;
  // Read by hand to learn the target, then passed to accept(), which must not wait for a request
  // that has already been taken off the socket.
  http::read(*impl_->accepted, impl_->buffer, request, ec);
  if (ec) return false;
  target_ = std::string(request.target());
  Impl::Plain& ws = impl_->plain.emplace(std::move(*impl_->accepted));
  impl_->accepted.reset();
  ApplyReadMessageMax(ws, impl_->read_message_max);
  ws.accept(request, ec);
  // What the request's read took beyond it is no message.
  impl_->buffer.consume(impl_->buffer.size());
  return !ec;
}

void BeastWs::Reset() {
  impl_->plain.reset();
  impl_->secure.reset();
  impl_->buffer.consume(impl_->buffer.size());
}

void BeastWs::Close() {
  beast::error_code ec;
  // Blocks until the peer's close frame arrives or the connection fails; the result is dropped.
  if (impl_->plain) impl_->plain->close(websocket::close_code::normal, ec);
  if (impl_->secure) impl_->secure->close(websocket::close_code::normal, ec);
}

void BeastWs::Shutdown() {
  beast::error_code ec;
  // Works on the TCP socket beneath WebSocket and TLS and leaves the stream object in place, so a
  // Read blocked in another thread returns with an error instead of losing its stream.
  if (impl_->plain) impl_->plain->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  if (impl_->secure)
    beast::get_lowest_layer(*impl_->secure).shutdown(tcp::socket::shutdown_both, ec);
}

void BeastWs::SetAuthorization(const std::string& value) { impl_->authorization = value; }

void BeastWs::AsyncWrite(const void* data, size_t size, Done done, void* context) {
  // Runs only inside RunUntil or RunOneUntil, so `context` must live until then. With no stream
  // nothing is started and `done` is not called.
  auto handler = [done, context](beast::error_code ec, size_t) { done(context, !ec); };
  if (impl_->plain) {
    impl_->plain->async_write(net::buffer(data, size), handler);
  } else if (impl_->secure) {
    impl_->secure->async_write(net::buffer(data, size), handler);
  }
}

void BeastWs::AsyncRead(Done done, void* context) {
  auto handler = [done, context](beast::error_code ec, size_t) { done(context, !ec); };
  if (impl_->plain) {
    impl_->plain->async_read(impl_->buffer, handler);
  } else if (impl_->secure) {
    impl_->secure->async_read(impl_->buffer, handler);
  }
}

void BeastWs::RunUntil(std::chrono::steady_clock::time_point deadline) {
  // A loop that ran out of work stays stopped, and run_until would return at once without this. It
  // can still return before the deadline when no work is left.
  impl_->ioc->restart();
  impl_->ioc->run_until(deadline);
}

size_t BeastWs::RunOneUntil(std::chrono::steady_clock::time_point deadline) {
  return impl_->ioc->run_one_until(deadline);
}

void BeastWs::Restart() { impl_->ioc->restart(); }

void BeastWs::SetReadMessageMax(size_t bytes) {
  impl_->read_message_max = bytes;
  if (impl_->plain) ApplyReadMessageMax(*impl_->plain, bytes);
  if (impl_->secure) ApplyReadMessageMax(*impl_->secure, bytes);
}

void BeastWs::SetText(bool text) {
  // Not remembered: before Connect or Accept this does nothing, and a new stream needs it again.
  if (impl_->plain) impl_->plain->text(text);
  if (impl_->secure) impl_->secure->text(text);
}

bool BeastWs::Write(const void* data, size_t size) {
  beast::error_code ec;
  if (impl_->plain) {
    impl_->plain->write(net::buffer(data, size), ec);
  } else if (impl_->secure) {
    impl_->secure->write(net::buffer(data, size), ec);
  } else {
    return false;
  }
  if (ec) error_ = ec.message();
  return !ec;
}

bool BeastWs::Read() {
  beast::error_code ec;
  if (impl_->plain) {
    // Beast appends to the buffer. A 3-byte message left in it before a 5-byte one makes size() 8,
    // so call Consume between reads.
    impl_->plain->read(impl_->buffer, ec);
  } else if (impl_->secure) {
    impl_->secure->read(impl_->buffer, ec);
  } else {
    return false;
  }
  if (ec) error_ = ec.message();
  return !ec;
}

bool BeastWs::GotText() const {
  if (impl_->plain) return impl_->plain->got_text();
  return impl_->secure && impl_->secure->got_text();
}

// A flat_buffer is contiguous, so one pointer covers all size() bytes; it holds until the buffer
// is next read into or consumed.
const char* BeastWs::data() const { return static_cast<const char*>(impl_->buffer.data().data()); }
size_t BeastWs::size() const { return impl_->buffer.size(); }
int BeastWs::NativeHandle() const {
  if (impl_->plain) return impl_->plain->next_layer().native_handle();
  if (impl_->secure) return beast::get_lowest_layer(*impl_->secure).native_handle();
  // Also the answer on a server's side before Accept, as `accepted` is not consulted.
  return -1;
}

void BeastWs::Consume() { impl_->buffer.consume(impl_->buffer.size()); }

}  // namespace redezur::bench
