#include "app/dns/message/builders.hpp"

#include <algorithm>
#include <utility>

namespace zorvik::dns {

Message make_query(std::uint16_t id, const Name& name, RecordType type, std::optional<Edns> edns) {
  Message m;
  m.header.id = id;
  m.header.opcode = Opcode::query;
  m.header.rd = true;
  m.questions.push_back(Question{name, type, RecordClass::in});
  m.edns = std::move(edns);
  return m;
}

Message make_response(const Message& query, std::vector<Record> answers, Rcode rcode) {
  Message m;
  m.header.id = query.header.id;
  m.header.opcode = query.header.opcode;
  m.header.rd = query.header.rd;
  m.header.qr = true;
  m.header.ra = true;
  m.header.rcode = rcode;
  if (!query.questions.empty()) m.questions.push_back(query.questions.front());
  m.answers = std::move(answers);
  return m;
}

namespace {

// Walks the CNAME chain from the first question and calls `take` with every
// A or AAAA record of the chain's last name and the chain's smallest TTL.
template <class F>
void for_each_answer_address(const Message& m, F&& take) {
  if (m.questions.empty()) return;
  const Name* current = &m.questions.front().name;
  std::uint32_t chain_ttl = UINT32_MAX;
  std::vector<bool> used(m.answers.size(), false);
  // Every step uses up one CNAME record, so the walk ends after at most as many
  // steps as there are records, loops included.
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t i = 0; i < m.answers.size(); ++i) {
      const Record& r = m.answers[i];
      if (used[i] || r.type != RecordType::cname || r.rclass != RecordClass::in) continue;
      if (!(r.name == *current)) continue;
      const auto* target = std::get_if<DomainName>(&r.data);
      if (target == nullptr) continue;
      used[i] = true;
      chain_ttl = std::min(chain_ttl, r.ttl);
      current = &target->name;
      moved = true;
      break;
    }
  }
  // A chain that ends at a name which still has a CNAME went round in a loop:
  // there is no address to give.
  for (const Record& r : m.answers) {
    if (r.type == RecordType::cname && r.rclass == RecordClass::in && r.name == *current) return;
  }
  for (const Record& r : m.answers) {
    if (r.rclass != RecordClass::in || !(r.name == *current)) continue;
    if (const auto* a = std::get_if<A>(&r.data)) {
      take(boost::asio::ip::address(a->address), std::min(chain_ttl, r.ttl));
    } else if (const auto* aaaa = std::get_if<Aaaa>(&r.data)) {
      take(boost::asio::ip::address(aaaa->address), std::min(chain_ttl, r.ttl));
    }
  }
}

}  // namespace

std::vector<TtlAddress<boost::asio::ip::address>> answer_addresses(const Message& response) {
  std::vector<TtlAddress<boost::asio::ip::address>> out;
  for_each_answer_address(response, [&](const boost::asio::ip::address& a, std::uint32_t ttl) {
    out.push_back({a, ttl});
  });
  return out;
}

std::vector<TtlAddress<boost::asio::ip::address_v4>> answer_v4(const Message& response) {
  std::vector<TtlAddress<boost::asio::ip::address_v4>> out;
  for_each_answer_address(response, [&](const boost::asio::ip::address& a, std::uint32_t ttl) {
    if (a.is_v4()) out.push_back({a.to_v4(), ttl});
  });
  return out;
}

std::vector<TtlAddress<boost::asio::ip::address_v6>> answer_v6(const Message& response) {
  std::vector<TtlAddress<boost::asio::ip::address_v6>> out;
  for_each_answer_address(response, [&](const boost::asio::ip::address& a, std::uint32_t ttl) {
    if (a.is_v6()) out.push_back({a.to_v6(), ttl});
  });
  return out;
}

std::optional<TtlAddress<boost::asio::ip::address_v4>> first_v4(const Message& response) {
  auto all = answer_v4(response);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<TtlAddress<boost::asio::ip::address_v6>> first_v6(const Message& response) {
  auto all = answer_v6(response);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace zorvik::dns
