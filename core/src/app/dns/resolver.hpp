// The engine's stub resolver: asks a fixed list of name servers (plain UDP
// with TCP on truncation, DNS over TLS, DNS over HTTPS) for A and AAAA records
// and keeps a small answer cache. Sockets come from ZorviDnsRuntimeProvider,
// so every query leaves with the engine's outbound socket options.
#pragma once

#include "app/dns/message/message.hpp"
#include "app/dns/upstream.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/tcp_stream.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zorvik::dns {

struct ResolverOptions {
  // Answers kept (one per name and record type), each until its TTL runs out.
  std::size_t cache_size = 64;
  // Time limit of one attempt at one server, connection set-up included.
  std::chrono::milliseconds timeout{5000};
  // Passes over the server list before a query gives up.
  unsigned attempts = 2;
  // Servers asked at the same time; the first usable answer wins.
  unsigned concurrency = 2;
};

// Where the resolver's sockets come from.
class ZorviDnsRuntimeProvider {
 public:
  explicit ZorviDnsRuntimeProvider(sys::DialOptions options) : options_(std::move(options)) {}

  // The engine's TCP connect to `server` under a time limit (5 s when none is
  // given); running out gives ErrorKind::timed_out. The local address is not
  // used: the outbound options decide the binding.
  boost::asio::awaitable<Result<sys::TcpStream>> connect_tcp(
      SocketAddr server, std::optional<SocketAddr> local,
      std::optional<std::chrono::steady_clock::duration> timeout) const;

  // A UDP socket bound to `local` with don't-fragment set and, when the
  // options name one, bound to the outbound interface. The server address is
  // not used.
  boost::asio::awaitable<Result<sys::UdpSocket>> bind_udp(SocketAddr local,
                                                          SocketAddr server) const;

  const sys::DialOptions& options() const noexcept { return options_; }

 private:
  sys::DialOptions options_;
};

class Resolver {
 public:
  // `tls` may be null when no server needs it.
  Resolver(std::vector<NameServer> servers, ResolverOptions options,
           std::shared_ptr<boost::asio::ssl::context> tls, ZorviDnsRuntimeProvider provider);

  // The addresses of `name`: its A records, then its AAAA records (both asked
  // at once). A name that has none gives an empty list; an IP literal gives
  // itself. Fails when no server gives a usable answer for either type.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_ip(
      std::string name);

  // The upstream's answer to a question of any type: the answer section as
  // the server gave it (CNAME links included, in its order and with its
  // TTLs) and whether the name exists. A name without records of the type
  // gives no_error and no records. Fails (time-out, no server reachable, a
  // server's error code) when no server gives a usable answer.
  struct Records {
    Rcode rcode = Rcode::no_error;  // no_error or nx_domain
    std::vector<Record> answers;
  };
  boost::asio::awaitable<Result<Records>> lookup_records(Name name, RecordType type);

  const std::vector<NameServer>& name_servers() const noexcept { return servers_; }
  const ResolverOptions& options() const noexcept { return options_; }
  const ZorviDnsRuntimeProvider& provider() const noexcept { return provider_; }

 private:
  struct Answer;
  struct Outcome;
  struct CacheEntry {
    std::vector<boost::asio::ip::address> addresses;
    std::chrono::steady_clock::time_point expires;
  };

  boost::asio::awaitable<Result<Answer>> query(Name name, RecordType type);
  boost::asio::awaitable<Outcome> ask_servers(const Message& query);
  // The same, owning its query (for a task of its own).
  boost::asio::awaitable<Outcome> ask_servers_owned(Message query);
  boost::asio::awaitable<Outcome> ask_pair(const NameServer& a, const NameServer& b,
                                           const Message& query);
  boost::asio::awaitable<Outcome> ask_one(const NameServer& server, const Message& query);
  boost::asio::awaitable<Result<Message>> exchange(const NameServer& server,
                                                   const Message& query);

  std::optional<std::vector<boost::asio::ip::address>> cached(const std::string& key);
  void remember(std::string key, std::vector<boost::asio::ip::address> addresses,
                std::uint32_t ttl);
  std::optional<Records> cached_records(const std::string& key);
  void remember_records(std::string key, const Records& records);

  std::vector<NameServer> servers_;
  ResolverOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  ZorviDnsRuntimeProvider provider_;

  std::mutex cache_mutex_;
  struct Cache;
  std::unique_ptr<Cache> cache_;

 public:
  ~Resolver();
};

// A resolver over the upstream texts of `upstreams` (texts of no known form
// are skipped; with none left every lookup fails), the options above and the
// TLS client configuration `tls` (the engine's roots and client identity) for
// its TLS and HTTPS servers; without one, queries to those servers fail.
std::shared_ptr<Resolver> build_zorvik_dns_resolve(
    const std::unordered_set<std::string>& upstreams, const sys::DialOptions& options,
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
    const ResolverOptions& resolver_options = {});

// A resolver asking 180.76.76.76 over UDP.
std::shared_ptr<Resolver> default_zorvik_dns_resolve(const sys::DialOptions& options,
                                                     const ResolverOptions& resolver_options = {});

}  // namespace zorvik::dns
