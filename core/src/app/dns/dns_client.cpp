/*
 * Turns a dial target into a socket address through a chain of lookups. resolve_remote hands names
 * to mix_resolve, which tries the secure resolver if there is one and otherwise ends in
 * bare_resolve. An error from resolve_remote therefore comes from the bare step or from a final
 * list with no address.
 */
#include "app/dns/dns_client.hpp"

namespace zorvik {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

DnsClient::DnsClient(std::shared_ptr<dns::Resolver> bare, std::shared_ptr<dns::Resolver> secure)
    : bare_(std::move(bare)), secure_(std::move(secure)) {}

std::shared_ptr<DnsClient> DnsClient::build(
    const std::unordered_set<std::string>& bare,
    const std::optional<std::unordered_set<std::string>>& secure, const sys::DialOptions& options,
    std::shared_ptr<boost::asio::ssl::context> tls) {
  auto bare_resolver = dns::build_zorvik_dns_resolve(bare, options, tls);
  std::shared_ptr<dns::Resolver> secure_resolver;
  if (secure) secure_resolver = dns::build_zorvik_dns_resolve(*secure, options, tls);
  return std::make_shared<DnsClient>(std::move(bare_resolver), std::move(secure_resolver));
}

asio::awaitable<Result<std::vector<ip::address>>> DnsClient::bare_resolve(std::string name) {
  auto r = co_await bare_->lookup_ip(name);
  if (!r) {
    co_return Error(ErrorKind::other,
                    "[DNS] bare resolve " + name + " failed,err:" + r.error().to_string());
  }
  co_return std::move(*r);
}

asio::awaitable<Result<std::vector<ip::address>>> DnsClient::mix_resolve(std::string name) {
  // The secure step's failure only means falling back; it is not reported.
  if (secure_) {
    // The name is not moved here because the fallback below still needs it.
    auto r = co_await secure_->lookup_ip(name);
    // An empty success also falls through, so a name known only to the bare servers still
    // resolves.
    if (r && !r->empty()) co_return std::move(*r);
  }
  co_return co_await bare_resolve(std::move(name));
}

asio::awaitable<Result<SocketAddr>> DnsClient::resolve_remote(const Address& target) {
  if (const SocketAddr* s = target.as_socket()) co_return *s;
  // The dereference relies on a target that is not a socket address holding a domain.
  const Address::Domain domain = *target.as_domain();
  auto list = co_await mix_resolve(domain.name);
  if (!list) co_return list.error();
  // Points into the list, which must stay alive and unchanged until the return.
  const ip::address* pick = nullptr;
  for (const auto& a : *list) {
    if (a.is_v4()) {
      pick = &a;
      break;
    }
  }
  // No IPv4 was found, so the front is IPv6: 2001:db8::3 with port 8443 gives [2001:db8::3]:8443.
  if (!pick && !list->empty()) pick = &list->front();
  if (!pick) {
    co_return Error(ErrorKind::other, "[DNS] lookup " + domain.name + " failed, no IP found");
  }
  if (pick->is_v6()) {
    // Flow information and scope are not taken from the answer.
    co_return SocketAddr::v6(pick->to_v6().to_bytes(), domain.port);
  }
  co_return SocketAddr(*pick, domain.port);
}

}  // namespace zorvik
