// DnsClient: the name lookup of the engine's own connections. It holds a bare
// resolver (plain DNS servers) and, optionally, a secure one (DNS over TLS and
// over HTTPS), both built once with the routing context and shared with every
// connection task; it takes no lock of its own.
#pragma once

#include "app/dns/resolver.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/remote_resolver.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zorvik {

class DnsClient : public sys::RemoteResolver {
 public:
  // `secure` may be null: mix_resolve then always uses the bare resolver.
  DnsClient(std::shared_ptr<dns::Resolver> bare, std::shared_ptr<dns::Resolver> secure);

  // Builds both resolvers from their sets of upstream texts (no secure
  // resolver when `secure` is absent), sharing the TLS client configuration
  // `tls` for their TLS and HTTPS servers.
  static std::shared_ptr<DnsClient> build(
      const std::unordered_set<std::string>& bare,
      const std::optional<std::unordered_set<std::string>>& secure,
      const sys::DialOptions& options, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // The bare resolver's addresses for `name` (possibly none). Failure:
  // "[DNS] bare resolve {name} failed,err:{why}".
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> bare_resolve(
      std::string name);

  // The secure resolver's addresses when it gives any; otherwise (no secure
  // resolver, its failure, or no address) the bare resolver's result as it is.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> mix_resolve(
      std::string name);

  // An IP target unchanged; a name through mix_resolve, taking its first IPv4
  // address, else its first IPv6 one, with the target's port. No address:
  // "[DNS] lookup {name} failed, no IP found".
  boost::asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override;

  const std::shared_ptr<dns::Resolver>& bare() const noexcept { return bare_; }
  const std::shared_ptr<dns::Resolver>& secure() const noexcept { return secure_; }

 private:
  std::shared_ptr<dns::Resolver> bare_;
  std::shared_ptr<dns::Resolver> secure_;
};

}  // namespace zorvik
