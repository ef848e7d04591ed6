/*
 * Opens, pools and hands out upstream connections for forwarded HTTP requests. A request's scheme,
 * host and target become a PoolKey in key_for, and acquire tries the pool through take_idle before
 * it connects a routed stream, adds TLS if the key asks for it and lets ALPN settle the protocol.
 * An HTTP/1.1 connection serves one holder at a time and comes back through release; an HTTP/2 one
 * is published by share_h2 during acquire and handed out as handles. The map of entries is guarded
 * by mutex_, which the methods ending in _locked expect their caller to hold.
 */
#include "inbound/http/http_client.hpp"

#include "proxy/auto_proxy_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace zorvik::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// ALPN protocol list in wire form: "h2", then "http/1.1".
constexpr unsigned char kUpstreamAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

namespace {

// A file that cannot be opened gives an empty text, the same as an empty file, so a missing root
// file is no error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The PEM texts of the platform's trusted roots: the file SSL_CERT_FILE and
// the files of the folder SSL_CERT_DIR names when either is set; otherwise
// the system's trust store (the TLS library's default file and folder).
std::vector<std::string> platform_root_texts() {
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  // One variable is enough to leave out both system defaults. A variable set to an empty string
  // counts as set, yet names nothing to read.
  const bool from_env = env_file != nullptr || env_dir != nullptr;
  const char* file = from_env ? env_file : X509_get_default_cert_file();
  const char* dir = from_env ? env_dir : X509_get_default_cert_dir();
  std::vector<std::string> texts;
  if (file != nullptr && *file != '\0') texts.push_back(read_text(file));
  if (dir != nullptr && *dir != '\0') {
    std::error_code ec;
    // A folder that cannot be opened sets ec and ends the loop before its first step. Subfolders
    // are not entered.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) texts.push_back(read_text(it->path()));
    }
  }
  return texts;
}

// The one TLS client configuration of the forwarding path, built on first
// use. ALPN offers "h2", then "http/1.1".
std::shared_ptr<ssl::context> tls_config() {
  // The static is initialised once, even with several threads arriving together, so later changes
  // to the root files or variables do not reach this context.
  static const std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    const auto roots = upstream_roots();
    // The set1 call takes its own reference to the store, so the context keeps it after roots goes
    // out of scope.
    if (roots->native() != nullptr) SSL_CTX_set1_cert_store(c->native_handle(), roots->native());
    c->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_alpn_protos(c->native_handle(), kUpstreamAlpn, sizeof kUpstreamAlpn);
    return c;
  }();
  return ctx;
}

bool selected_h2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // Without an ALPN answer len stays 0 and the null proto is never read.
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

// Labels hold 1 to 63 letters, digits, hyphens or underscores. "a..b" and ".a" fail on the empty
// label, while "example.test." passes because a final dot is not followed by another check.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

h2::ConnectionOptions upstream_h2_options() {
  h2::ConnectionOptions o;
  // The connection window is shared by all streams: two unread streams can fill 4 MiB of it, which
  // leaves 1 MiB for a third, although that stream's own window is 2 MiB.
  o.connection_window = 5 * 1024 * 1024;
  o.stream_window = 2 * 1024 * 1024;
  o.keepalive_interval = std::chrono::seconds(15);
  o.keepalive_timeout = std::chrono::seconds(20);
  return o;
}

std::shared_ptr<const tls::RootStore> upstream_roots() {
  return tls::RootStore::builtin()->with_each_cert_of(platform_root_texts());
}

bool idle_connection_open(UpstreamConn& conn) {
  if (conn.buffer.size() != 0) return false;  // bytes nobody asked for
  const int fd = conn.stream.native_handle();
  if (fd < 0) return true;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: the end of stream; > 0: bytes on an idle connection (a closing
  // server's last word, a TLS close_notify); an error other than "nothing
  // yet": a reset.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A null context is kept as null, and acquire then falls back to tls_config(). A given one is
// changed in place; its roots and verify mode stay as the caller set them.
HttpClient::HttpClient(std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)) {
  if (tls_) SSL_CTX_set_alpn_protos(tls_->native_handle(), kUpstreamAlpn, sizeof kUpstreamAlpn);
}

Result<PoolKey> HttpClient::key_for(std::string_view scheme, std::string_view host,
                                    const Address& target) {
  PoolKey key;
  key.target = target;
  // Plain keys leave server_name empty and the host unchecked, so requests for different hosts at
  // the same target share connections.
  if (scheme.empty() || scheme == "http") return key;
  if (scheme != "https") return Error(ErrorKind::invalid_input, "invalid scheme");
  std::string_view name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  // The address test is needed beside the name test: "[::1]" becomes "::1", whose colons
  // is_dns_name rejects.
  if (ec && !is_dns_name(name)) {
    return Error(ErrorKind::invalid_input, "invalid dnsname \"" + std::string(host) + "\"");
  }
  key.tls = true;
  key.server_name = std::string(name);
  return key;
}

// Only pool lookups and returns renew last_access, so a long HTTP/2 request does not keep its
// entry alive. Its own handle is separate from the one erased here.
void HttpClient::sweep_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_access >= kEntryTtl; });
}

std::unique_ptr<UpstreamConn> HttpClient::take_idle(const PoolKey& key) {
  std::vector<std::unique_ptr<UpstreamConn>> stale;  // closed outside the lock
  for (;;) {
    std::unique_ptr<UpstreamConn> candidate;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      sweep_locked(now);
      auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      it->second.last_access = now;
      auto& shared = it->second.h2;
      if (shared.valid()) {
        if (shared.can_open()) {
          auto out = std::make_unique<UpstreamConn>();
          out->h2 = shared;
          out->reused = true;
          return out;
        }
        // The shared connection takes no new streams, so the entry forgets it and acquire can open
        // a successor.
        shared = h2::Connection();
      }
      auto& q = it->second.queue;
      // The oldest connection comes first. With idle times of 19.5 s, 12 s and 3 s, the first goes
      // to stale, the second becomes the candidate and the third stays queued. The entry can
      // outlive its connections' 19 s because each access renews it.
      while (!q.empty() && !candidate) {
        Idle idle = std::move(q.front());
        q.pop_front();
        const bool fresh = now < idle.since || now - idle.since <= kMaxIdle;
        if (fresh && idle.conn->stream.valid()) {
          candidate = std::move(idle.conn);
        } else {
          stale.push_back(std::move(idle.conn));
        }
      }
    }
    if (!candidate) return nullptr;
    // The look at the socket happens outside the lock.
    if (idle_connection_open(*candidate)) {
      candidate->reused = true;
      return candidate;
    }
    // The next pass takes the lock again and looks for another connection; this one is already out
    // of the queue.
    stale.push_back(std::move(candidate));
  }
}

HttpClient::Entry& HttpClient::entry_locked(const PoolKey& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.last_access >= kEntryTtl) {
    // The sweep uses the same limit as the test above, so it erases an expired entry and the key
    // starts again with an empty one. It also invalidates the iterator, hence the new lookup.
    sweep_locked(now);
    it = entries_.try_emplace(key).first;
  }
  it->second.last_access = now;
  return it->second;
}

void HttpClient::release(const PoolKey& key, std::unique_ptr<UpstreamConn> conn) {
  if (!conn || conn->is_h2()) return;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  entry_locked(key, now).queue.push_back(Idle{std::move(conn), now});
}

void HttpClient::share_h2(const PoolKey& key, const h2::Connection& conn) {
  // Locals are destroyed in reverse order, so this must be declared before the lock guard to
  // outlive it.
  h2::Connection replaced;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  auto& entry = entry_locked(key, Clock::now());
  // When two requests open HTTP/2 connections for one key at once, the first stays shared; the
  // second still serves the request that opened it.
  if (entry.h2.valid() && entry.h2.can_open()) return;
  replaced = std::exchange(entry.h2, conn);
}

// Counts without renewing last_access, and without checking each connection's idle time or socket,
// so take_idle may hand out fewer.
std::size_t HttpClient::idle_count(const PoolKey& key) {
  std::lock_guard lock(mutex_);
  sweep_locked(Clock::now());
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  return it->second.queue.size() + (it->second.h2.valid() && it->second.h2.can_open() ? 1 : 0);
}

asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> HttpClient::acquire(
    const std::shared_ptr<const Context>& context, const OutboundManager& outbounds,
    const PoolKey& key, bool fresh) {
  if (!fresh) {
    if (auto idle = take_idle(key)) co_return std::move(idle);
  }
  auto outbound = outbounds.get_outbound();
  if (!outbound) co_return Error(ErrorKind::other, "no outbound");
  auto routed = co_await AutoProxyStream::connect(context, *outbound, key.target);
  if (!routed) co_return routed.error();
  auto conn = std::make_unique<UpstreamConn>();
  if (!key.tls) {
    conn->stream = AnyStream(std::move(*routed));
    co_return std::move(conn);
  }
  ssl::stream<AnyStream> tls(AnyStream(std::move(*routed)), tls_ ? *tls_ : *tls_config());
  boost::system::error_code ec;
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(key.server_name, ip_ec);
  // SNI carries host names only, so an IP address is left out of it; the certificate is still
  // checked against the address below.
  if (ip_ec) SSL_set_tlsext_host_name(tls.native_handle(), key.server_name.c_str());
  tls.set_verify_callback(ssl::host_name_verification(key.server_name), ec);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Error::from_code(hec);
  // The choice has to be read before the TLS stream is moved into an AnyStream.
  if (selected_h2(tls.native_handle())) {
    auto session = co_await h2::Connection::handshake(AnyStream(std::move(tls)),
                                                      upstream_h2_options());
    if (!session) {
      co_return Error(ErrorKind::other, "http2 handshake: " + session.error().to_string());
    }
    // Shared before the caller gets its handle, so other requests can open streams on it right
    // away, even when this one asked for a fresh connection.
    share_h2(key, *session);
    conn->h2 = std::move(*session);
    co_return std::move(conn);
  }
  conn->stream = AnyStream(std::move(tls));
  co_return std::move(conn);
}

}  // namespace zorvik::http
