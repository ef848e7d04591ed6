/*
 * Answers name lookups by asking the configured servers and keeping their replies in memory.
 * lookup_ip runs query for A and AAAA side by side, lookup_records asks one question of any type,
 * and on a cache miss both rely on ask_servers, which walks the server list in passes through
 * ask_pair or ask_one. An Outcome travels back up, and its kind decides whether the walk stops,
 * holds a negative reply in reserve or moves on. The two caches share one mutex, which is never
 * held across a co_await.
 */
#include "app/dns/resolver.hpp"

#include "app/dns/exchange.hpp"
#include "app/dns/message/builders.hpp"
#include "common/crypto/random.hpp"
#include "common/io/lru_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace zorvik::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
// With this token a wait hands back its error code in a tuple instead of throwing, so a timer
// cancelled because it lost a race ends quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ask_one sorts out NoError and NXDomain before calling this. A code without a name here prints
// its number, so 9 gives "rcode 9".
std::string rcode_text(Rcode rcode) {
  switch (rcode) {
    case Rcode::form_err: return "FormErr";
    case Rcode::serv_fail: return "ServFail";
    case Rcode::not_imp: return "NotImp";
    case Rcode::refused: return "Refused";
    default: return "rcode " + std::to_string(static_cast<unsigned>(rcode));
  }
}

// Whether a NoError response holds what its question asked for: addresses
// for A and AAAA (through the CNAME chain), records of the asked type (any
// record for ANY) otherwise.
bool has_answer(const Message& response) {
  // The asked type is read from the question echoed in the response; without one the response
  // counts as holding no answer.
  if (response.questions.empty()) return false;
  const RecordType type = response.questions.front().type;
  if (type == RecordType::a || type == RecordType::aaaa) {
    return !answer_addresses(response).empty();
  }
  for (const auto& r : response.answers) {
    if (type == RecordType::any || r.type == type) return true;
  }
  return false;
}

// Joins two random bytes, high byte first: 0x1a and 0x2b give 0x1a2b.
std::uint16_t random_id() {
  std::array<std::uint8_t, 2> b{};
  crypto::random_bytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket provider

asio::awaitable<Result<sys::TcpStream>> ZorviDnsRuntimeProvider::connect_tcp(
    SocketAddr server, std::optional<SocketAddr> local,
    std::optional<std::chrono::steady_clock::duration> timeout) const {
  (void)local;
  const auto limit = timeout.value_or(std::chrono::seconds(5));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to finish cancels the other. Index 0 holds the connect result, which may
  // itself be an error; index 1 means the limit ran out.
  auto raced = co_await (sys::TcpStream::connect(server.tcp_endpoint(), options_) ||
                         timer.async_wait(use_tuple));
  if (raced.index() == 1) co_return Error(ErrorKind::timed_out, "connection timed out");
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<Result<sys::UdpSocket>> ZorviDnsRuntimeProvider::bind_udp(SocketAddr local,
                                                                          SocketAddr server) const {
  (void)server;
  co_return co_await sys::bind_outbound_udp_socket(local.udp_endpoint(), options_);
}

// ---------------------------------------------------------------------------
// Resolver

struct Resolver::Answer {
  std::vector<ip::address> addresses;
  // Smallest TTL of the addresses, in seconds; 0 when there are none and also on a cache hit, so
  // it does not tell how long a cached answer still lives.
  std::uint32_t ttl = 0;
};

// What one server (or one round of servers) made of a query.
struct Resolver::Outcome {
  // negative means the server replied but without the name or the data; failed covers time-outs,
  // transport errors and error codes. message is set for usable and negative, and error counts
  // only for failed. The default error is what a lookup over an empty server list reports.
  enum Kind { usable, negative, failed } kind = failed;
  std::optional<Message> message;
  Error error = Error(ErrorKind::other, "no connections available");
};

// lru holds address lists for query, records holds answer sections for lookup_records. Each gets
// the full capacity, so cache_size bounds them separately. Hold cache_mutex_ around any use of
// either.
struct Resolver::Cache {
  struct RecordsEntry {
    Records records;
    std::chrono::steady_clock::time_point expires;
  };
  explicit Cache(std::size_t capacity) : lru(capacity), records(capacity) {}
  LruCache<std::string, CacheEntry> lru;
  LruCache<std::string, RecordsEntry> records;
};

Resolver::Resolver(std::vector<NameServer> servers, ResolverOptions options,
                   std::shared_ptr<asio::ssl::context> tls, ZorviDnsRuntimeProvider provider)
    : servers_(std::move(servers)),
      options_(options),
      tls_(std::move(tls)),
      provider_(std::move(provider)),
      cache_(std::make_unique<Cache>(options.cache_size)) {
  options_.attempts = std::max(options_.attempts, 1u);
  // ask_servers steps through the list by this number: 0 would never advance, and more than 2
  // would skip servers, since ask_pair takes two. A setting of 5 becomes 2.
  options_.concurrency = std::clamp(options_.concurrency, 1u, 2u);
}

// Defined here because destroying the unique_ptr needs the complete Cache type, which the header
// only declares.
Resolver::~Resolver() = default;

std::optional<std::vector<ip::address>> Resolver::cached(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  // The pointer leads into the cache, so it is used only under the lock and the addresses leave as
  // a copy.
  CacheEntry* e = cache_->lru.get(key);
  if (!e) return std::nullopt;
  // Expired entries are removed by the lookup that meets them; no timer clears them.
  if (std::chrono::steady_clock::now() >= e->expires) {
    cache_->lru.erase(key);
    return std::nullopt;
  }
  return e->addresses;
}

void Resolver::remember(std::string key, std::vector<ip::address> addresses, std::uint32_t ttl) {
  if (ttl == 0) return;
  std::lock_guard lock(cache_mutex_);
  cache_->lru.put(std::move(key),
                  CacheEntry{std::move(addresses),
                             std::chrono::steady_clock::now() + std::chrono::seconds(ttl)});
}

std::optional<Resolver::Records> Resolver::cached_records(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto* e = cache_->records.get(key);
  if (!e) return std::nullopt;
  if (std::chrono::steady_clock::now() >= e->expires) {
    cache_->records.erase(key);
    return std::nullopt;
  }
  Records out = e->records;
  // The TTLs handed out count down with the time the answer was kept.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      e->expires - std::chrono::steady_clock::now());
  // Expiry was set from the smallest TTL, so the time left never exceeds a record's own and all
  // records come out with it. With TTLs 3600 and 60 read after 20.5 seconds, 39.5 seconds remain,
  // cut to 39, and both records show 39.
  for (auto& r : out.answers) {
    r.ttl = std::min<std::uint32_t>(r.ttl, static_cast<std::uint32_t>(left.count()));
  }
  return out;
}

void Resolver::remember_records(std::string key, const Records& records) {
  // Only answers with records are kept: a negative answer has no TTL here.
  if (records.answers.empty()) return;
  // The answer expires as a whole with its shortest-lived record: TTLs 3600 and 60 keep it for 60
  // seconds, and a single TTL of 0 keeps it out of the cache.
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  for (const auto& r : records.answers) ttl = std::min(ttl, r.ttl);
  if (ttl == 0) return;
  std::lock_guard lock(cache_mutex_);
  cache_->records.put(std::move(key),
                      Cache::RecordsEntry{records, std::chrono::steady_clock::now() +
                                                       std::chrono::seconds(ttl)});
}

asio::awaitable<Result<Resolver::Records>> Resolver::lookup_records(Name name, RecordType type) {
  // DNS names match without regard to ASCII case, so the key is lowercased while the question is
  // built from the name as given. The type number is added, "#1" for type 1, to keep the types of
  // one name apart.
  std::string key = name.to_text();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  key += "#" + std::to_string(static_cast<unsigned>(type));
  if (auto hit = cached_records(key)) co_return std::move(*hit);

  Edns edns;
  edns.udp_size = 1232;
  Message q = make_query(random_id(), name, type, edns);
  // The two sides of ask_pair share locals without a lock; the strand keeps them from running at
  // the same time on a multi-threaded executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Outcome outcome = co_await asio::co_spawn(strand, ask_servers_owned(std::move(q)),
                                            asio::use_awaitable);
  // failed is the only kind that carries no message, so the dereference below depends on this
  // exit.
  if (outcome.kind == Outcome::failed) co_return outcome.error;
  Records out;
  out.rcode = outcome.message->header.rcode == Rcode::nx_domain ? Rcode::nx_domain
                                                                 : Rcode::no_error;
  // Records that came with an NXDomain, such as CNAME links, are dropped, and the empty list then
  // keeps the reply out of the cache.
  if (out.rcode == Rcode::no_error) out.answers = std::move(outcome.message->answers);
  remember_records(std::move(key), out);
  co_return out;
}

asio::awaitable<Result<std::vector<ip::address>>> Resolver::lookup_ip(std::string name) {
  boost::system::error_code ec;
  ip::address literal = ip::make_address(name, ec);
  if (!ec) co_return std::vector<ip::address>{literal};
  auto parsed = Name::from_text(name);
  if (!parsed) co_return Error(ErrorKind::invalid_input, "invalid name: " + name);
  const Name qname = *parsed;

  // The two queries and the pair races below share state; a strand of their
  // own keeps them on one thread whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto both = co_await asio::co_spawn(
      strand,
      [this, qname]() -> asio::awaitable<std::tuple<Result<Answer>, Result<Answer>>> {
        // A failed query comes back as a Result value rather than an exception, so && lets the
        // other one finish.
        co_return co_await (query(qname, RecordType::a) && query(qname, RecordType::aaaa));
      },
      asio::use_awaitable);
  auto& [v4, v6] = both;
  // One failing type is tolerated: its addresses are simply absent and its error is not reported.
  // If both fail, the caller gets the error of the A query.
  if (!v4 && !v6) co_return v4.error();
  std::vector<ip::address> out;
  if (v4) out = std::move(v4->addresses);
  if (v6) out.insert(out.end(), v6->addresses.begin(), v6->addresses.end());
  co_return out;
}

asio::awaitable<Result<Resolver::Answer>> Resolver::query(Name name, RecordType type) {
  std::string key = name.to_text();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  key += type == RecordType::a ? "|A" : "|AAAA";
  if (auto hit = cached(key)) co_return Answer{std::move(*hit), 0};

  Edns edns;
  edns.udp_size = 1232;
  Message q = make_query(random_id(), name, type, edns);
  Outcome outcome = co_await ask_servers(q);
  if (outcome.kind == Outcome::failed) co_return outcome.error;

  Answer answer;
  // Starts at the maximum so the first address sets it: TTLs 300 and 60 leave 60. An empty result
  // is set to 0 and not cached, so the next lookup asks again.
  answer.ttl = std::numeric_limits<std::uint32_t>::max();
  for (const auto& a : answer_addresses(*outcome.message)) {
    if (a.address.is_v4() != (type == RecordType::a)) continue;
    answer.addresses.push_back(a.address);
    answer.ttl = std::min(answer.ttl, a.ttl);
  }
  if (answer.addresses.empty()) {
    answer.ttl = 0;
  } else {
    remember(key, answer.addresses, answer.ttl);
  }
  co_return answer;
}

// The query lives in this coroutine's frame, so the reference given to ask_servers stays valid for
// the whole spawned task.
asio::awaitable<Resolver::Outcome> Resolver::ask_servers_owned(Message query) {
  co_return co_await ask_servers(query);
}

asio::awaitable<Resolver::Outcome> Resolver::ask_servers(const Message& query) {
  Outcome last;
  std::optional<Outcome> negative;
  for (unsigned attempt = 0; attempt < options_.attempts; ++attempt) {
    for (std::size_t i = 0; i < servers_.size(); i += options_.concurrency) {
      // (No co_await inside ?: here: GCC 12 mishandles the temporaries of that.)
      Outcome o;
      // The last server of an odd list has no partner: three servers give one pair, then one asked
      // alone.
      if (options_.concurrency > 1 && i + 1 < servers_.size()) {
        o = co_await ask_pair(servers_[i], servers_[i + 1], query);
      } else {
        o = co_await ask_one(servers_[i], query);
      }
      if (o.kind == Outcome::usable) co_return o;
      if (o.kind == Outcome::negative) {
        // The first negative reply is held while the remaining servers get their turn, as one of
        // them may have the data. Failures overwrite each other, so the last one is reported.
        if (!negative) negative = std::move(o);
      } else {
        last = std::move(o);
      }
    }
    // A name the servers say does not exist will not appear on a second pass.
    if (negative) {
      // Relabelled as final now that the list has been gone through; it outranks any failure seen
      // in the same pass.
      negative->kind = Outcome::usable;
      co_return std::move(*negative);
    }
  }
  co_return last;
}

asio::awaitable<Resolver::Outcome> Resolver::ask_pair(const NameServer& a, const NameServer& b,
                                                      const Message& query) {
  // Both servers are asked at once. The first usable answer ends the race;
  // a side that fails first waits (on `gate`) for the other side instead of
  // ending the race, so one quick refusal does not cut a good server short.
  asio::steady_timer gate(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  std::optional<Outcome> done[2];
  auto side = [&](int index, const NameServer& server) -> asio::awaitable<Outcome> {
    Outcome o = co_await ask_one(server, query);
    // Only the first side to end without a usable answer waits. The other finds its entry in done
    // and returns, since two waiting sides would sit on a gate that never fires.
    if (o.kind != Outcome::usable && !done[1 - index]) {
      done[index] = o;
      co_await gate.async_wait(use_tuple);
    }
    co_return o;
  };
  // If server 0 is refused and server 1 then answers, that return cancels the wait of side 0 and
  // index 1 wins. If server 1 fails too, the reply of server 0 is still found in done.
  auto raced = co_await (side(0, a) || side(1, b));
  Outcome winner = raced.index() == 0 ? std::move(std::get<0>(raced)) : std::move(std::get<1>(raced));
  if (winner.kind == Outcome::usable) co_return winner;
  // Neither was usable: a negative answer from either beats a failure.
  for (auto& d : done) {
    if (d && d->kind == Outcome::negative) co_return std::move(*d);
  }
  co_return winner;
}

asio::awaitable<Resolver::Outcome> Resolver::ask_one(const NameServer& server,
                                                     const Message& query) {
  // One timer covers the whole exchange, including a TCP retry: if UDP used 2 of 5 seconds, TCP
  // has 3 left, whatever limit exchange passes on.
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.timeout);
  auto raced = co_await (exchange(server, query) || timer.async_wait(use_tuple));
  Outcome o;
  if (raced.index() == 1) {
    o.error = Error(ErrorKind::timed_out, "request timed out");
    co_return o;
  }
  auto& response = std::get<0>(raced);
  if (!response) {
    o.error = response.error();
    co_return o;
  }
  const Rcode rcode = response->header.rcode;
  if (rcode == Rcode::no_error) {
    o.kind = has_answer(*response) ? Outcome::usable : Outcome::negative;
  } else if (rcode == Rcode::nx_domain) {
    o.kind = Outcome::negative;
  } else {
    // Codes such as ServFail or Refused say nothing about the name, so they count as failures and
    // the search goes on.
    o.error = Error(ErrorKind::other, "server responded with " + rcode_text(rcode));
    co_return o;
  }
  // Once promoted, the reply also ends a race in ask_pair, possibly before the other server has
  // answered.
  if (o.kind == Outcome::negative && server.trust_negative) o.kind = Outcome::usable;
  o.message = std::move(*response);
  co_return o;
}

asio::awaitable<Result<Message>> Resolver::exchange(const NameServer& server,
                                                    const Message& query) {
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.timeout);
  switch (server.protocol) {
    case UpstreamProtocol::udp: {
      auto r = co_await detail::exchange_udp(provider_, server, query);
      // A truncated answer is asked again over TCP, as the server expects.
      if (r && r->header.tc) co_return co_await detail::exchange_tcp(provider_, server, query, limit);
      co_return r;
    }
    case UpstreamProtocol::tls:
      // The context is dereferenced below. Without one only this server fails, and ask_servers
      // goes on to the others.
      if (!tls_) co_return Error(ErrorKind::other, "no TLS configuration");
      co_return co_await detail::exchange_tls(provider_, *tls_, server, query, limit);
    case UpstreamProtocol::https:
      if (!tls_) co_return Error(ErrorKind::other, "no TLS configuration");
      co_return co_await detail::exchange_https(provider_, *tls_, server, query, limit);
  }
  // Reached only if protocol holds a value outside the enumeration, since each case above returns.
  co_return Error(ErrorKind::other, "unknown protocol");
}

// ---------------------------------------------------------------------------
// Builders

std::shared_ptr<Resolver> build_zorvik_dns_resolve(const std::unordered_set<std::string>& upstreams,
                                                   const sys::DialOptions& options,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   const ResolverOptions& resolver_options) {
  std::vector<NameServer> servers;
  // The set has no defined order, so which servers are asked first or paired may differ from the
  // order in the settings.
  for (const auto& text : upstreams) {
    if (auto ns = parse_upstream(text)) servers.push_back(std::move(*ns));
  }
  return std::make_shared<Resolver>(std::move(servers), resolver_options, std::move(tls),
                                    ZorviDnsRuntimeProvider(options));
}

std::shared_ptr<Resolver> default_zorvik_dns_resolve(const sys::DialOptions& options,
                                                     const ResolverOptions& resolver_options) {
  // The literal fits the plain address form, so the result has a value and is dereferenced
  // unchecked below. It gets port 53, and its negative replies are final.
  auto ns = parse_upstream("180.76.76.76");
  // A plain server: no TLS configuration is needed.
  return std::make_shared<Resolver>(std::vector<NameServer>{*ns}, resolver_options, nullptr,
                                    ZorviDnsRuntimeProvider(options));
}

}  // namespace zorvik::dns
