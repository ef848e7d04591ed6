// The answer policy of the engine's DNS server: each query is answered with a
// fake address, the local resolver's answer, the remote server's answer
// through the current line, or a refusal, by the configured strategy and,
// for the rule-driven strategies, the rules' verdict on the name and on the
// addresses it resolves to.
//
// Shared by every handler task of the server, on any loop; it holds no state
// that changes after construction.
#pragma once

#include "app/context.hpp"
#include "app/dns/message/message.hpp"
#include "app/dns/resolver.hpp"
#include "common/error.hpp"
#include "inbound/dns/proxy_dns.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zorvik::local_dns {

// Answers the direct resolver of the local DNS server keeps (one per name and
// type): the server answers every program of the machine, far more names
// than the engine's own connections look up.
inline constexpr std::size_t kDirectCacheSize = 4096;

enum class Strategy : std::uint8_t { china_dns = 0, fake_dns = 1, direct = 2, proxy = 3, auto_ = 4 };

// The strategy of a configured text, compared exactly.
std::optional<Strategy> strategy_of(std::string_view text);

class LocalDnsResolver {
 public:
  // `remote` may be null when the strategy never asks the remote server;
  // a remote lookup then fails.
  LocalDnsResolver(std::shared_ptr<dns::Resolver> local, std::shared_ptr<ProxyDnsResolver> remote,
                   std::shared_ptr<const Context> context, Strategy strategy);

  // The reply to one query. A request that is not a recursive standard
  // query with a question gets lookup_abort's reply. A name that does not
  // exist gets NXDOMAIN, a name without records of the asked type NoError
  // without answers, and a lookup that fails (time-out, unreachable or
  // failing upstream, no line for a remote lookup) SERVFAIL; every reply
  // echoes the first question. Fails only when nothing can be answered.
  boost::asio::awaitable<Result<dns::Message>> resolve(const dns::Message& request) const;

  // The refusal: NotImp with the first question echoed and RD clear; for a
  // request without a question NoError with RD set.
  static dns::Message lookup_abort(const dns::Message& request);

  // The strategies' operations; each fails with "local dns,request msg not
  // contain query" for a request without a question, and with the lookup's
  // error when its upstream gives no answer.
  boost::asio::awaitable<Result<dns::Message>> lookup_local(const dns::Message& request) const;
  boost::asio::awaitable<Result<dns::Message>> lookup_remote(const dns::Message& request) const;
  boost::asio::awaitable<Result<dns::Message>> lookup_china_dns(
      const dns::Message& request) const;
  boost::asio::awaitable<Result<dns::Message>> lookup_auto(const dns::Message& request) const;
  Result<dns::Message> lookup_fake_dns(const dns::Message& request) const;

  Strategy strategy() const noexcept { return strategy_; }

 private:
  boost::asio::awaitable<Result<dns::Message>> dispatch(const dns::Message& request) const;
  // The address verdict of the china_dns walk.
  std::optional<AclPolicy> address_verdict(const boost::asio::ip::address& ip) const;

  std::shared_ptr<dns::Resolver> local_;
  std::shared_ptr<ProxyDnsResolver> remote_;
  std::shared_ptr<const Context> context_;
  Strategy strategy_;
};

}  // namespace zorvik::local_dns
