// FakeDns: hands out addresses of a reserved IPv4 network in place of real
// answers and remembers which name each stands for, so that a connection to
// such an address can be routed by the name.
//
// Names and addresses live in one table with two indexes: a name and its
// address are always refreshed, evicted and expired together. Every address
// handed out therefore maps back to the name that holds it, and an address is
// handed out again only once no live entry holds it any more.
#pragma once

#include "app/dns/message/message.hpp"
#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorvik {

// An IPv4 network "a.b.c.d/len"; the host bits of the address are ignored.
struct Ipv4Net {
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix = 32;

  static std::optional<Ipv4Net> parse(std::string_view text);
  std::uint32_t network() const noexcept;
  std::uint32_t broadcast() const noexcept;
  // Host range: network+1 .. broadcast-1 for /30 and wider, the whole range
  // for /31, the address alone for /32.
  std::uint32_t first_host() const noexcept;
  std::uint32_t last_host() const noexcept;
  // Network to broadcast address, both included.
  bool contains(const boost::asio::ip::address_v4& a) const noexcept;
};

struct Ipv6Net {
  boost::asio::ip::address_v6 address;
  std::uint8_t prefix = 128;

  static std::optional<Ipv6Net> parse(std::string_view text);
  bool contains(const boost::asio::ip::address_v6& a) const noexcept;
};

class FakeDns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Settings {
    std::string v4_net = "198.18.1.1/16";
    std::string v6_net = "fc00::/8";
    // Entries kept; the least recently used leaves to make room.
    std::size_t capacity = 10240;
    // An entry not read or written for longer than this is gone.
    std::chrono::seconds idle_ttl{3600};
    // Monotonic time source; steady_clock when empty.
    Clock clock;
  };

  // TTL of every fake answer, seconds.
  static constexpr std::uint32_t answer_ttl = 20;

  // Fails with "fake dns ip cidr config failed" when a network does not read.
  static Result<std::shared_ptr<FakeDns>> create(Settings settings);
  static Result<std::shared_ptr<FakeDns>> create();

  explicit FakeDns(Ipv4Net v4, Ipv6Net v6, Settings settings);
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // The address of `key`: its live entry (refreshed), or the next free
  // address of the network in ascending order, wrapping around, for a new
  // entry. Fails only with "fake dns do alloc ip failed" (an empty range).
  Result<boost::asio::ip::address> fake_ip(std::string_view key);

  // The name behind a fake address (its entry refreshed), or nothing.
  std::optional<std::string> qurey_domain(const boost::asio::ip::address& ip);

  // Whether a destination lies in one of the fake networks.
  bool is_fake(const boost::asio::ip::address& ip) const noexcept;

  const Ipv4Net& v4_net() const noexcept { return v4_net_; }
  const Ipv6Net& v6_net() const noexcept { return v6_net_; }
  std::size_t size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string name;
    std::uint32_t ip = 0;
    TimePoint stamp;
  };
  using Order = std::list<Entry>;  // least recently used first

  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void sweep(TimePoint now);
  void touch(Order::iterator it, TimePoint now);
  void erase(Order::iterator it);
  std::uint32_t next_from_cursor() noexcept;

  const Ipv4Net v4_net_;
  const Ipv6Net v6_net_;
  const std::size_t capacity_;
  const std::chrono::steady_clock::duration idle_ttl_;
  const Clock clock_;
  const std::uint32_t first_;
  const std::uint32_t last_;

  // One short lock around the table and the cursor: no operation waits while
  // holding it, so it never stalls a worker for longer than a lookup.
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_name_;
  std::unordered_map<std::uint32_t, Order::iterator> by_ip_;
  std::uint32_t cursor_;
};

// The table key of a question name: its text form with every trailing "."
// removed, labels in the IDNA ASCII form (xn--) written in Unicode, letters
// in the case received.
std::string fake_dns_key(const dns::Name& name);

// The fake answer to a request: one A record (TTL 20 s) with the fake address
// of the first question's name, whatever the question type. Fails with
// "local dns,request msg not contain query" for a request without a question
// (changing nothing) and with fake_ip's error.
Result<dns::Message> lookup_fake_dns(FakeDns& fake, const dns::Message& request);

}  // namespace zorvik
