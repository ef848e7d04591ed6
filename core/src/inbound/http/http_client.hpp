// The upstream side of the HTTP proxy's forwarding: a pool of idle upstream
// HTTP/1.1 connections, opened through routed streams (so the routing
// decides direct, proxy or reject for every new one), with TLS for https.
//
// Connections are keyed by scheme (TLS or not), TLS server name and target,
// so an https request never rides a plain connection. A connection goes back
// to the pool only after its response has been read to the end; entries
// expire 20 s after their last use and a connection idle for more than 19 s
// is not reused.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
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

  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// One upstream HTTP/1.1 connection: its stream (plain routed stream or TLS
// over it) and the parser's read-ahead buffer.
struct UpstreamConn {
  AnyStream stream;
  boost::beast::flat_buffer buffer;
};

class HttpClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEntryTtl{20};
  static constexpr std::chrono::seconds kMaxIdle{19};

  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The pool key of an upstream request: the scheme must be "http" or
  // "https" (none counts as http), else "invalid scheme" (invalid input);
  // for https the server name is the host without IPv6 brackets, and a host
  // that is neither a DNS name nor an IP address fails with
  // "invalid dnsname \"{}\"" (invalid input).
  static Result<PoolKey> key_for(std::string_view scheme, std::string_view host,
                                 const Address& target);

  // An idle pooled connection for the key, or a new one: "no outbound"
  // (kind other) without a current outbound, else the routed connect's
  // error, the TLS handshake's error. The pool lock is never held across
  // network I/O.
  boost::asio::awaitable<Result<std::unique_ptr<UpstreamConn>>> acquire(
      const std::shared_ptr<const Context>& context, const OutboundManager& outbounds,
      const PoolKey& key);

  // Takes an idle connection from the pool, if any (for tests as well).
  std::unique_ptr<UpstreamConn> take_idle(const PoolKey& key);

  // Returns a connection whose exchange has ended and may be reused.
  void release(const PoolKey& key, std::unique_ptr<UpstreamConn> conn);

  // Idle connections held for the key (after sweeping expired entries).
  std::size_t idle_count(const PoolKey& key);

 private:
  struct Idle {
    std::unique_ptr<UpstreamConn> conn;
    Clock::time_point since;
  };
  struct Entry {
    std::deque<Idle> queue;
    Clock::time_point last_access;
  };

  void sweep_locked(Clock::time_point now);

  std::mutex mutex_;
  std::map<PoolKey, Entry> entries_;
};

}  // namespace zorvik::http
