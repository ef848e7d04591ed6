// The answer policy against a real upstream (unbound serving a test zone),
// with rule files and the test GeoIP database: the header checks, every
// strategy and rule outcome, answers of the question's own type, and the
// negative and failure answers (NXDOMAIN, NoError without records, SERVFAIL).
#include "inbound/dns/local_resolver.hpp"

#include "inbound/dns/dns_test_support.hpp"
#include "outbound/manager.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zorvik::local_dns {
namespace {

using namespace std::chrono_literals;
using dns::Rcode;
using dns::RecordType;
using test::answer_texts;
using test::query;

// What a reply says, in short.
enum class Outcome { fake, local, not_imp, refusal_no_question, nx_domain, no_data, serv_fail };

const char* show(Outcome o) {
  switch (o) {
    case Outcome::fake: return "fake";
    case Outcome::local: return "local";
    case Outcome::not_imp: return "NotImp";
    case Outcome::refusal_no_question: return "NoError without question";
    case Outcome::nx_domain: return "NXDOMAIN";
    case Outcome::no_data: return "NoError without records";
    case Outcome::serv_fail: return "SERVFAIL";
  }
  return "?";
}

bool is_fake(const dns::Message& m) {
  if (m.answers.size() != 1) return false;
  const auto* a = std::get_if<dns::A>(&m.answers[0].data);
  return a && (a->address.to_uint() >> 16) == ((198u << 8) | 18u);
}

Outcome classify(const dns::Message& m) {
  if (m.header.rcode == Rcode::not_imp) return Outcome::not_imp;
  if (m.header.rcode == Rcode::nx_domain) return Outcome::nx_domain;
  if (m.header.rcode == Rcode::serv_fail) return Outcome::serv_fail;
  if (m.questions.empty()) return Outcome::refusal_no_question;
  if (m.answers.empty()) return Outcome::no_data;
  return is_fake(m) ? Outcome::fake : Outcome::local;
}

class LocalResolverTest : public test::LocalDnsFixture {
 protected:
  LocalDnsResolver make(Strategy s) {
    auto remote = std::make_shared<ProxyDnsResolver>(SocketAddr::v4({127, 0, 0, 1}, 53), context,
                                                     outbounds, io.get_executor(), 2s);
    return LocalDnsResolver(local, remote, context, s);
  }

  dns::Message resolve(const LocalDnsResolver& r, const dns::Message& q) {
    auto out = testing::run_step(io, r.resolve(q), 30s);
    if (!out) return {};
    EXPECT_TRUE(*out) << out->error();
    return *out ? **out : dns::Message{};
  }

  std::shared_ptr<OutboundManager> outbounds = std::make_shared<OutboundManager>();
};

// Not a recursive standard query: the refusal, whatever the strategy, and
// nothing is looked up (the fake table stays empty).
TEST_F(LocalResolverTest, HeaderChecksRefuseWhateverTheStrategy) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::function<void(dns::Message&)> change;
    Outcome expected;
  };
  const Case cases[] = {
      {"recursion not desired", [](dns::Message& m) { m.header.rd = false; }, Outcome::not_imp},
      {"opcode update", [](dns::Message& m) { m.header.opcode = dns::Opcode::update; },
       Outcome::not_imp},
      {"opcode status", [](dns::Message& m) { m.header.opcode = dns::Opcode::status; },
       Outcome::not_imp},
      {"a response", [](dns::Message& m) { m.header.qr = true; }, Outcome::not_imp},
      {"no question", [](dns::Message& m) { m.questions.clear(); },
       Outcome::refusal_no_question},
  };
  for (auto s : {Strategy::china_dns, Strategy::fake_dns, Strategy::direct, Strategy::proxy,
                 Strategy::auto_}) {
    auto r = make(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", strategy " + std::to_string(int(s)));
      auto q = query("cn.test", RecordType::mx, 0xbeef);
      q.questions.push_back(q.questions.front());  // only the first is echoed
      c.change(q);
      const auto reply = resolve(r, q);
      EXPECT_STREQ(show(classify(reply)), show(c.expected));
      EXPECT_EQ(reply.header.id, 0xbeef);
      EXPECT_EQ(reply.header.opcode, q.header.opcode);
      EXPECT_TRUE(reply.header.qr);
      EXPECT_TRUE(reply.header.ra);
      EXPECT_FALSE(reply.header.aa || reply.header.tc || reply.header.ad || reply.header.cd);
      EXPECT_FALSE(reply.edns);
      EXPECT_TRUE(reply.answers.empty());
      if (c.expected == Outcome::not_imp) {
        ASSERT_EQ(reply.questions.size(), 1u);
        EXPECT_EQ(reply.questions[0], q.questions[0]);
        EXPECT_FALSE(reply.header.rd);
      } else {
        EXPECT_TRUE(reply.questions.empty());
        EXPECT_TRUE(reply.header.rd);
        EXPECT_EQ(reply.header.rcode, Rcode::no_error);
      }
    }
  }
  EXPECT_EQ(context->fake_dns()->size(), 0u);
}

struct StrategyCase {
  Strategy strategy;
  const char* name;
  RecordType type;
  Outcome expected;
  std::vector<std::string> answers;  // for local answers
};

void check(const StrategyCase& c, const dns::Message& q, const dns::Message& reply) {
  EXPECT_STREQ(show(classify(reply)), show(c.expected)) << ::testing::PrintToString(answer_texts(reply));
  EXPECT_EQ(reply.header.id, q.header.id);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_TRUE(reply.header.ra);
  if (c.expected == Outcome::not_imp) return;
  EXPECT_TRUE(reply.header.rd);
  ASSERT_EQ(reply.questions.size(), 1u);
  EXPECT_EQ(reply.questions[0], q.questions[0]);
  if (c.expected == Outcome::local) {
    EXPECT_EQ(answer_texts(reply), c.answers);
    for (const auto& r : reply.answers) {
      EXPECT_EQ(r.type, c.type);
      EXPECT_GT(r.ttl, 0u);
      EXPECT_LE(r.ttl, 300u);
    }
  }
  if (c.expected == Outcome::nx_domain || c.expected == Outcome::no_data ||
      c.expected == Outcome::serv_fail) {
    EXPECT_TRUE(reply.answers.empty());
  }
}

// Every strategy and rule outcome. The line is not set, so a remote lookup
// fails and is answered SERVFAIL.
TEST_F(LocalResolverTest, StrategiesAndRuleOutcomes) {
  ASSERT_NO_FATAL_FAILURE(start());
  using S = Strategy;
  using O = Outcome;
  const RecordType A = RecordType::a;
  const std::vector<StrategyCase> cases = {
      // fake_dns and direct never ask the rules.
      {S::fake_dns, "cn.test", A, O::fake, {}},
      {S::fake_dns, "rulereject.test", A, O::fake, {}},
      {S::direct, "cn.test", A, O::local, {"A 1.0.1.5"}},
      {S::direct, "rulereject.test", A, O::local, {"A 1.0.1.5"}},
      // proxy never asks the rules either, and has no line here.
      {S::proxy, "ruledirect.test", A, O::serv_fail, {}},
      // auto: the name's verdict; no verdict is local.
      {S::auto_, "ruledirect.test", A, O::local, {"A 8.8.8.8"}},
      {S::auto_, "rulereject.test", A, O::not_imp, {}},
      {S::auto_, "ruleproxy.test", A, O::serv_fail, {}},
      {S::auto_, "far.test", A, O::local, {"A 8.8.8.8"}},
      // china_dns: the name's verdict, then the addresses' verdicts.
      {S::china_dns, "ruleproxy.test", A, O::fake, {}},
      {S::china_dns, "ruledirect.test", A, O::local, {"A 8.8.8.8"}},
      {S::china_dns, "rulereject.test", A, O::not_imp, {}},
      {S::china_dns, "cn.test", A, O::local, {"A 1.0.1.5"}},
      {S::china_dns, "far.test", A, O::fake, {}},
      // A Proxy address rule does not end the walk: the China address decides.
      {S::china_dns, "proxyfirst.test", A, O::local, {"A 1.0.2.7", "A 9.9.9.9"}},
      // An address rule comes before GeoIP (1.0.1.70 is in China).
      {S::china_dns, "blocked.test", A, O::not_imp, {}},
      // Names that do not exist, and names without records of the type.
      {S::direct, "nosuch.test", A, O::nx_domain, {}},
      {S::auto_, "nosuch.test", A, O::nx_domain, {}},
      {S::china_dns, "nosuch.test", A, O::nx_domain, {}},
      {S::direct, "six.test", A, O::no_data, {}},
      {S::china_dns, "six.test", A, O::no_data, {}},
      {S::direct, "cn.test", RecordType::aaaa, O::no_data, {}},
      // Each question gets records of its own type.
      {S::direct, "mail.test", RecordType::mx, O::local, {"MX 10 mx.test."}},
      {S::direct, "mail.test", RecordType::txt, O::local, {"TXT hello"}},
      {S::auto_, "mail.test", A, O::local, {"A 8.8.4.4"}},
      {S::direct, "six.test", RecordType::aaaa, O::local, {"AAAA 2001:db8:2::1"}},
      {S::direct, "mail.test", RecordType::srv, O::no_data, {}},
      // The upstream refuses names outside its zone: a failed lookup.
      {S::direct, "outside.example", A, O::serv_fail, {}},
      {S::china_dns, "outside.example", A, O::serv_fail, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(unsigned(c.type)) +
                 ", strategy " + std::to_string(int(c.strategy)));
    auto r = make(c.strategy);
    const auto q = query(c.name, c.type, 0x4242);
    check(c, q, resolve(r, q));
  }
}

// Without a GeoIP database and without rules, china_dns fakes every name
// that resolves; what does not resolve is still told so.
TEST_F(LocalResolverTest, ChinaDnsWithoutGeoIpOrRulesFakesEveryResolvedName) {
  ASSERT_NO_FATAL_FAILURE(start(false, false));
  const std::vector<StrategyCase> cases = {
      {Strategy::china_dns, "cn.test", RecordType::a, Outcome::fake, {}},
      {Strategy::china_dns, "far.test", RecordType::a, Outcome::fake, {}},
      {Strategy::china_dns, "blocked.test", RecordType::a, Outcome::fake, {}},
      {Strategy::china_dns, "nosuch.test", RecordType::a, Outcome::nx_domain, {}},
  };
  auto r = make(Strategy::china_dns);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = query(c.name, c.type);
    check(c, q, resolve(r, q));
  }
  // The same name keeps its fake address.
  const auto first = resolve(r, query("cn.test"));
  const auto again = resolve(r, query("cn.test"));
  EXPECT_EQ(first.answers, again.answers);
}

// An upstream that never answers: SERVFAIL once the resolver gives up.
TEST_F(LocalResolverTest, SilentUpstreamGetsServFail) {
  ASSERT_NO_FATAL_FAILURE(start());
  local = upstream_resolver(dead_upstream);
  for (auto s : {Strategy::direct, Strategy::china_dns, Strategy::auto_}) {
    SCOPED_TRACE(int(s));
    auto r = make(s);
    const auto q = query("far.test");
    check({s, "far.test", RecordType::a, Outcome::serv_fail, {}}, q, resolve(r, q));
  }
}

// The operations themselves on a request without a question, and a remote
// lookup without a line: the errors the server turns into its replies.
TEST_F(LocalResolverTest, OperationErrors) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = make(Strategy::auto_);
  auto empty = query("cn.test");
  empty.questions.clear();
  using Op = std::function<boost::asio::awaitable<Result<dns::Message>>(const dns::Message&)>;
  const std::pair<const char*, Op> ops[] = {
      {"local", [&](const dns::Message& m) { return r.lookup_local(m); }},
      {"remote", [&](const dns::Message& m) { return r.lookup_remote(m); }},
      {"auto", [&](const dns::Message& m) { return r.lookup_auto(m); }},
      {"china_dns", [&](const dns::Message& m) { return r.lookup_china_dns(m); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto out = testing::run_step(io, op(empty), 30s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().to_string(), "local dns,request msg not contain query");
  }
  auto fake = r.lookup_fake_dns(empty);
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().to_string(), "local dns,request msg not contain query");

  auto remote = testing::run_step(io, r.lookup_auto(query("ruleproxy.test")), 30s);
  ASSERT_TRUE(remote);
  ASSERT_FALSE(*remote);
  EXPECT_EQ(remote->error().to_string(), "not foucus outbound");
}

TEST(StrategyText, OnlyTheFiveExactTexts) {
  EXPECT_EQ(strategy_of("china_dns"), Strategy::china_dns);
  EXPECT_EQ(strategy_of("fake_dns"), Strategy::fake_dns);
  EXPECT_EQ(strategy_of("direct"), Strategy::direct);
  EXPECT_EQ(strategy_of("proxy"), Strategy::proxy);
  EXPECT_EQ(strategy_of("auto"), Strategy::auto_);
  for (const char* t : {"Direct", "AUTO", "fake-dns", "", " direct", "direct "}) {
    EXPECT_FALSE(strategy_of(t)) << t;
  }
}

}  // namespace
}  // namespace zorvik::local_dns
