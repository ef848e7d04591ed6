// The message shapes the resolver and the DNS server need: queries, responses
// to a query, and the addresses an answer gives for the name asked.
#pragma once

#include "app/dns/message/message.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvik::dns {

// A standard query for (name, type) in class IN with recursion desired, and an
// OPT record when `edns` is given.
Message make_query(std::uint16_t id, const Name& name, RecordType type,
                   std::optional<Edns> edns = std::nullopt);

// A response to `query`: id, opcode, RD and the first question copied (further
// questions are not answered), QR and RA set, every other flag clear, the given
// answers and rcode. No EDNS record; callers that speak EDNS add their own.
Message make_response(const Message& query, std::vector<Record> answers, Rcode rcode);

template <class Address>
struct TtlAddress {
  Address address;
  // The smallest TTL along the CNAME chain that led to the address, so that a
  // cached answer never outlives any link of the chain.
  std::uint32_t ttl = 0;
  friend bool operator==(const TtlAddress&, const TtlAddress&) = default;
};

// The addresses the answer section gives for the first question's name: the
// CNAME chain from that name is followed within the answer section (each link
// at most once; a chain that loops gives nothing), then the A and AAAA records of class IN owned by the last name
// of the chain are taken in their order. Empty when there is no question or no
// such record.
std::vector<TtlAddress<boost::asio::ip::address>> answer_addresses(const Message& response);
std::vector<TtlAddress<boost::asio::ip::address_v4>> answer_v4(const Message& response);
std::vector<TtlAddress<boost::asio::ip::address_v6>> answer_v6(const Message& response);

std::optional<TtlAddress<boost::asio::ip::address_v4>> first_v4(const Message& response);
std::optional<TtlAddress<boost::asio::ip::address_v6>> first_v6(const Message& response);

}  // namespace zorvik::dns
