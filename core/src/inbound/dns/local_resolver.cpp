/*
 * Answers DNS queries by a configured strategy. resolve first turns away what is not a recursive
 * standard query, then dispatch picks one lookup, and an error from that lookup becomes a SERVFAIL
 * reply. Refusals and NXDOMAIN travel as successful results, so they reach the client as they are.
 * Local answers are rebuilt from records by reply_of, remote replies pass through as they came,
 * and fake ones come from the table in the context. The lookups hold the request by reference, so
 * it must stay alive until the awaitable has finished.
 */
#include "inbound/dns/local_resolver.hpp"

#include "app/fake_dns/fake_dns.hpp"

#include <array>
#include <string>

namespace zorvik::local_dns {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* kNoQuestion = "local dns,request msg not contain query";

Error no_question() { return Error(ErrorKind::other, kNoQuestion); }

// A reply to `request` with the given answers and rcode: id and opcode
// copied, QR, RD and RA set, every other flag clear, the first question
// echoed; no authority, additional or EDNS data.
dns::Message reply_to(const dns::Message& request, std::vector<dns::Record> answers,
                      dns::Rcode rcode) {
  dns::Message m;
  m.header.id = request.header.id;
  m.header.opcode = request.header.opcode;
  m.header.qr = true;
  m.header.rd = true;
  m.header.ra = true;
  m.header.rcode = rcode;
  if (!request.questions.empty()) m.questions.push_back(request.questions.front());
  m.answers = std::move(answers);
  return m;
}

// The reply a lookup's result gives: its records, NXDOMAIN for a name that
// does not exist.
dns::Message reply_of(const dns::Message& request, dns::Resolver::Records records) {
  return reply_to(request, std::move(records.answers), records.rcode);
}

}  // namespace

// The index of the matching text is the enum value: "proxy" is found at index 3, which is
// Strategy::proxy. The array must therefore keep the order of Strategy, and a new strategy needs
// its text at the matching position. Other text, such as "Direct" with a capital, gives nullopt.
std::optional<Strategy> strategy_of(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNames = {"china_dns", "fake_dns", "direct",
                                                             "proxy", "auto"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<Strategy>(i);
  }
  return std::nullopt;
}

LocalDnsResolver::LocalDnsResolver(std::shared_ptr<dns::Resolver> local,
                                   std::shared_ptr<ProxyDnsResolver> remote,
                                   std::shared_ptr<const Context> context, Strategy strategy)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      context_(std::move(context)),
      strategy_(strategy) {}

dns::Message LocalDnsResolver::lookup_abort(const dns::Message& request) {
  dns::Message m;
  m.header.id = request.header.id;
  m.header.opcode = request.header.opcode;
  m.header.qr = true;
  m.header.ra = true;
  if (!request.questions.empty()) {
    m.questions.push_back(request.questions.front());
    m.header.rd = false;
    m.header.rcode = dns::Rcode::not_imp;
  } else {
    m.header.rd = true;
    m.header.rcode = dns::Rcode::no_error;
  }
  return m;
}

awaitable<Result<dns::Message>> LocalDnsResolver::resolve(const dns::Message& request) const {
  const auto& h = request.header;
  // Past this check the request has a question, so the lookups' own no_question errors arise only
  // when they are called directly, as the tests do.
  if (!h.rd || h.opcode != dns::Opcode::query || h.qr || request.questions.empty()) {
    co_return lookup_abort(request);
  }
  auto answered = co_await dispatch(request);
  if (answered) co_return answered;
  // The lookup failed: say so at once rather than leave the client to wait
  // out its own time limit.
  co_return reply_to(request, {}, dns::Rcode::serv_fail);
}

awaitable<Result<dns::Message>> LocalDnsResolver::dispatch(const dns::Message& request) const {
  switch (strategy_) {
    case Strategy::china_dns: co_return co_await lookup_china_dns(request);
    case Strategy::fake_dns: co_return lookup_fake_dns(request);
    case Strategy::direct: co_return co_await lookup_local(request);
    case Strategy::proxy: co_return co_await lookup_remote(request);
    case Strategy::auto_: co_return co_await lookup_auto(request);
  }
  // Reached only by a strategy_ value outside the enum, since the cases cover all its enumerators.
  co_return Error(ErrorKind::other, "local dns config ,not support stratagy");
}

Result<dns::Message> LocalDnsResolver::lookup_fake_dns(const dns::Message& request) const {
  if (!context_->fake_dns()) return Error(ErrorKind::other, "fake dns not set");
  return zorvik::lookup_fake_dns(*context_->fake_dns(), request);
}

awaitable<Result<dns::Message>> LocalDnsResolver::lookup_local(const dns::Message& request) const {
  if (request.questions.empty()) co_return no_question();
  if (!local_) co_return Error(ErrorKind::other, "no local resolver");
  const auto& q = request.questions.front();
  auto records = co_await local_->lookup_records(q.name, q.type);
  // Only a failed lookup is an error here. A name that does not exist comes back as records with
  // their rcode and becomes an ordinary reply.
  if (!records) co_return records.error();
  co_return reply_of(request, std::move(*records));
}

awaitable<Result<dns::Message>> LocalDnsResolver::lookup_remote(
    const dns::Message& request) const {
  if (request.questions.empty()) co_return no_question();
  if (!remote_) co_return Error(ErrorKind::other, "not foucus outbound");
  co_return co_await remote_->lookup(request);
}

// The rules judge the fake_dns_key form of the name, while the lookup uses the name as asked.
// Direct and no verdict both end in the local lookup.
awaitable<Result<dns::Message>> LocalDnsResolver::lookup_auto(const dns::Message& request) const {
  if (request.questions.empty()) co_return no_question();
  const std::string key = fake_dns_key(request.questions.front().name);
  const auto verdict = context_->acl().acl_check_domain_policy(key);
  if (verdict == AclPolicy::Proxy) co_return co_await lookup_remote(request);
  if (verdict == AclPolicy::Reject) co_return lookup_abort(request);
  co_return co_await lookup_local(request);
}

std::optional<AclPolicy> LocalDnsResolver::address_verdict(
    const boost::asio::ip::address& ip) const {
  const auto& acl = context_->acl();
  if (auto rule = acl.cidr().match_ip(SocketAddr(ip, 0))) return rule;
  // The database's word on the country, whether or not GEOIP rules are
  // loaded (ip_is_china answers only beside such rules).
  if (acl.geoip() && acl.geoip()->country_code(SocketAddr(ip, 0)) == "cn") {
    return AclPolicy::Direct;
  }
  return std::nullopt;
}

awaitable<Result<dns::Message>> LocalDnsResolver::lookup_china_dns(
    const dns::Message& request) const {
  if (request.questions.empty()) co_return no_question();
  const auto& q = request.questions.front();
  const std::string key = fake_dns_key(q.name);
  const auto verdict = context_->acl().acl_check_domain_policy(key);
  // A verdict on the name settles the query before the local resolver is asked, so a name under a
  // Proxy rule is not looked up here at all.
  if (verdict == AclPolicy::Proxy) co_return lookup_fake_dns(request);
  if (verdict == AclPolicy::Direct) co_return co_await lookup_local(request);
  if (verdict == AclPolicy::Reject) co_return lookup_abort(request);

  if (!local_) co_return Error(ErrorKind::other, "no local resolver");
  auto records = co_await local_->lookup_records(q.name, q.type);
  if (!records) co_return records.error();
  // A name that does not exist, or has no records of the type, is told so;
  // a fake address would stand for something that is not there.
  if (records->rcode != dns::Rcode::no_error || records->answers.empty()) {
    co_return reply_of(request, std::move(*records));
  }
  for (const auto& r : records->answers) {
    std::optional<AclPolicy> v;
    if (const auto* a = std::get_if<dns::A>(&r.data); a && r.type == dns::RecordType::a) {
      v = address_verdict(boost::asio::ip::address(a->address));
    } else if (const auto* a6 = std::get_if<dns::Aaaa>(&r.data);
               a6 && r.type == dns::RecordType::aaaa) {
      v = address_verdict(boost::asio::ip::address(a6->address));
    } else {
      continue;
    }
    // The move empties the vector this loop walks, so the function must return here without
    // touching r again.
    if (v == AclPolicy::Direct) co_return reply_of(request, std::move(*records));
    if (v == AclPolicy::Reject) co_return lookup_abort(request);
  }
  // No address was Direct or Reject, which includes answers without any A or AAAA record.
  co_return lookup_fake_dns(request);
}

}  // namespace zorvik::local_dns
