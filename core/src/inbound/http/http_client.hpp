// The upstream side of the HTTP proxy's forwarding: a pool of upstream
// connections, opened through routed streams (so the routing decides
// direct, proxy or reject for every new one), with TLS for https. TLS offers
// "h2" and "http/1.1" by ALPN: a server that picks "h2" gets HTTP/2, any
// other answer (or none) HTTP/1.1.
//
// Connections are keyed by scheme (TLS or not), TLS server name and target,
// so an https request never rides a plain connection. An HTTP/1.1
// connection goes back to the pool only after its response has been read to
// the end; an HTTP/2 connection carries many requests at once, so it is
// shared from the moment it is made until it stops taking new streams.
// Entries expire 20 s after their last use and an HTTP/1.1 connection idle
// for more than 19 s is not reused.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/manager.hpp"
#include "relay/h2/connection.hpp"
#include "relay/tls/client_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace zorvik::http {

struct PoolKey {
  bool tls = false;
  std::string server_name;  // empty for plain connections
  Address target;
  // The proxy mode in force when the connection was routed. A connection
  // opened direct must not carry requests once the user has switched to a
  // mode that sends the target through the line (nor the other way round).
  std::int8_t proxy_mode = 0;

  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// One upstream connection. HTTP/1.1: its stream (plain routed stream or TLS
// over it) and the parser's read-ahead buffer. HTTP/2: a handle to the
// shared connection (the stream is then empty).
struct UpstreamConn {
  AnyStream stream;
  boost::beast::flat_buffer buffer;
  h2::Connection h2;
  // Taken from the pool rather than opened for this request.
  bool reused = false;

  bool is_h2() const noexcept { return h2.valid(); }
};

// Whether an idle HTTP/1.1 connection can carry another request: nothing
// unread is left over and the socket at its bottom has neither an end of
// stream, an error nor unasked-for bytes waiting (a look that takes nothing
// away and never waits). A stream without a socket of its own cannot be
// looked at and counts as open.
bool idle_connection_open(UpstreamConn& conn);

// The settings of HTTP/2 upstream connections: receive windows of 5 MiB for
// the connection and 2 MiB per stream; while requests are open, a PING after
// 15 s without a word from the server, and the connection given up (its
// requests failed, no new ones taken) when no answer comes within 20 s.
h2::ConnectionOptions upstream_h2_options();

// The trust anchors of the upstream TLS client: the built-in public roots
// first, then the platform's: the certificates of the file SSL_CERT_FILE and
// of each file in the folder SSL_CERT_DIR when either variable is set (they
// add to the built-in roots, never replace them), otherwise those of the
// system's trust store. A certificate that cannot be added is skipped.
std::shared_ptr<const tls::RootStore> upstream_roots();

class HttpClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEntryTtl{20};
  static constexpr std::chrono::seconds kMaxIdle{19};

  // `tls` replaces the process-wide TLS client configuration's trust
  // anchors (tests hand in their own roots); ALPN is set on it here.
  explicit HttpClient(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The pool key of an upstream request: the scheme must be "http" or
  // "https" (none counts as http), else "invalid scheme" (invalid input);
  // for https the server name is the host without IPv6 brackets, and a host
  // that is neither a DNS name nor an IP address fails with
  // "invalid dnsname \"{}\"" (invalid input).
  static Result<PoolKey> key_for(std::string_view scheme, std::string_view host,
                                 const Address& target);

  // An idle pooled connection for the key (unless `fresh`), or a new one:
  // "no outbound" (kind other) without a current outbound, else the routed
  // connect's error, the TLS handshake's error. The pool lock is never held
  // across network I/O.
  boost::asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> acquire(
      const std::shared_ptr<const Context>& context, const OutboundManager& outbounds,
      const PoolKey& key, bool fresh = false);

  // Takes an idle HTTP/1.1 connection from the pool, or a handle to the
  // key's shared HTTP/2 connection, if any (for tests as well). Connections
  // idle too long, or found closed by idle_connection_open, are dropped.
  std::unique_ptr<UpstreamConn> take_idle(const PoolKey& key);

  // Returns an HTTP/1.1 connection whose exchange has ended and may be
  // reused. HTTP/2 handles need no return: their connection stays shared.
  void release(const PoolKey& key, std::unique_ptr<UpstreamConn> conn);

  // Makes `conn` the key's shared HTTP/2 connection, unless the key already
  // has one that takes new streams.
  void share_h2(const PoolKey& key, const h2::Connection& conn);

  // Idle HTTP/1.1 connections held for the key (after sweeping expired
  // entries), plus one for a shared HTTP/2 connection.
  std::size_t idle_count(const PoolKey& key);

 private:
  struct Idle {
    std::unique_ptr<UpstreamConn> conn;
    Clock::time_point since;
  };
  struct Entry {
    std::deque<Idle> queue;
    h2::Connection h2;
    Clock::time_point last_access;
  };

  void sweep_locked(Clock::time_point now);
  Entry& entry_locked(const PoolKey& key, Clock::time_point now);

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::mutex mutex_;
  std::map<PoolKey, Entry> entries_;
};

}  // namespace zorvik::http
