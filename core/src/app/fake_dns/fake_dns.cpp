/*
 * Gives a name an address from an IPv4 network and later turns that address back into the name. A
 * DNS request enters through its first question: the name becomes a text key, the key finds or
 * creates a table entry, and the entry's address goes out as the answer. The table is a list
 * ordered by last use plus two indexes that point into its nodes, all guarded by one mutex
 * together with the cursor that picks the next address. Lookups in both directions first drop
 * expired entries, then move the entry they hit to the recent end.
 */
#include "app/fake_dns/fake_dns.hpp"

#include <charconv>
#include <limits>

namespace zorvik {
namespace {

namespace ip = boost::asio::ip;

// The returned view points into text and must not outlive it. from_chars has to consume everything
// after the first slash, which turns away "8x" and "8/9", and max_prefix bounds the value before
// it is narrowed to a byte.
std::optional<std::pair<std::string_view, std::uint8_t>> split_cidr(std::string_view text,
                                                                    unsigned max_prefix) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  if (ec != std::errc() || p != len.data() + len.size() || len.empty() || prefix > max_prefix) {
    return std::nullopt;
  }
  return std::pair(text.substr(0, slash), static_cast<std::uint8_t>(prefix));
}

// A /0 needs its own case because shifting a 32-bit value by 32 is undefined. A /29 gives ~0 << 3,
// that is 0xFFFFFFF8.
std::uint32_t mask_of(std::uint8_t prefix) noexcept {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

// RFC 3492 decoding of the part after "xn--"; false on malformed input.
bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint32_t maxint = std::numeric_limits<std::uint32_t>::max();
  out.clear();
  std::size_t pos = 0;
  // Everything before the last dash is literal ASCII: mnchen-3ya starts out as mnchen and leaves
  // 3ya to decode.
  if (auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t j = 0; j < dash; ++j) {
      auto c = static_cast<unsigned char>(in[j]);
      if (c >= 0x80) return false;
      out.push_back(c);
    }
    pos = dash + 1;
  }
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Each run of this loop reads one variable-length number into i. For 3ya the digits are 29, 24
    // and 0 with weights 1, 35 and 1225, so i becomes 29 + 24 * 35 = 869; the last digit ends the
    // number by being below its threshold of 26.
    for (std::uint32_t k = base;; k += base) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
      else return false;
      if (digit > (maxint - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > maxint / (base - t)) return false;
      w *= base - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > maxint - n) return false;
    // i carries both the code point step and the position. With 869 and 7 points, 869 / 7 = 124
    // moves n from 128 to 252 (U+00FC), and the remainder 1 puts it right after the m.
    n += i / points;
    i %= points;
    // append_utf8 does not check its input, so surrogates and values past U+10FFFF have to be
    // stopped here.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n < 0x80) return false;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return !out.empty();
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ace_label(std::string_view label) {
  return label.size() > 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The label as the presentation form writes it: "." and "\" escaped, bytes
// outside printable ASCII as \DDD.
void append_escaped(std::string& out, std::string_view label) {
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c <= 0x20 || c >= 0x7F) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Networks

std::optional<Ipv4Net> Ipv4Net::parse(std::string_view text) {
  auto parts = split_cidr(text, 32);
  if (!parts) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address_v4(std::string(parts->first), ec);
  if (ec) return std::nullopt;
  return Ipv4Net{a, parts->second};
}

std::uint32_t Ipv4Net::network() const noexcept { return address.to_uint() & mask_of(prefix); }
std::uint32_t Ipv4Net::broadcast() const noexcept { return network() | ~mask_of(prefix); }

std::uint32_t Ipv4Net::first_host() const noexcept {
  if (prefix == 32) return address.to_uint();
  return prefix == 31 ? network() : network() + 1;
}

std::uint32_t Ipv4Net::last_host() const noexcept {
  if (prefix == 32) return address.to_uint();
  return prefix == 31 ? broadcast() : broadcast() - 1;
}

bool Ipv4Net::contains(const ip::address_v4& a) const noexcept {
  return a.to_uint() >= network() && a.to_uint() <= broadcast();
}

std::optional<Ipv6Net> Ipv6Net::parse(std::string_view text) {
  auto parts = split_cidr(text, 128);
  if (!parts) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address_v6(std::string(parts->first), ec);
  if (ec || a.scope_id() != 0) return std::nullopt;
  return Ipv6Net{a, parts->second};
}

bool Ipv6Net::contains(const ip::address_v6& a) const noexcept {
  const auto x = address.to_bytes();
  const auto y = a.to_bytes();
  unsigned bits = prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // Shifting 0xFF00 right by take leaves the top take bits set in the low byte: 8 gives 0xFF, 3
    // gives 0xE0.
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// ---------------------------------------------------------------------------
// FakeDns

Result<std::shared_ptr<FakeDns>> FakeDns::create(Settings settings) {
  auto v4 = Ipv4Net::parse(settings.v4_net);
  auto v6 = Ipv6Net::parse(settings.v6_net);
  if (!v4 || !v6) return Error(ErrorKind::other, "fake dns ip cidr config failed");
  return std::make_shared<FakeDns>(*v4, *v6, std::move(settings));
}

Result<std::shared_ptr<FakeDns>> FakeDns::create() { return create(Settings{}); }

FakeDns::FakeDns(Ipv4Net v4, Ipv6Net v6, Settings settings)
    : v4_net_(v4),
      v6_net_(v6),
      capacity_(settings.capacity),
      idle_ttl_(settings.idle_ttl),
      clock_(std::move(settings.clock)),
      first_(v4.first_host()),
      last_(v4.last_host()),
      cursor_(first_) {
  by_name_.reserve(capacity_);
  by_ip_.reserve(capacity_);
}

// Entries that have expired but are not swept yet still count, because only the two lookups sweep.
std::size_t FakeDns::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// Needs the mutex held, and relies on touch and fake_ip putting the newest stamp at the back,
// which keeps the stamps in ascending order. The comparison is strict: an entry idle for exactly
// idle_ttl_ stays.
void FakeDns::sweep(TimePoint now) {
  // Oldest first: the sweep stops at the first entry still live.
  while (!order_.empty() && order_.front().stamp + idle_ttl_ < now) erase(order_.begin());
}

void FakeDns::touch(Order::iterator it, TimePoint now) {
  it->stamp = now;
  // splice relinks the node without copying it, so the iterators in both indexes and the
  // string_view key into its name stay valid.
  order_.splice(order_.end(), order_, it);
}

// The node goes last: the key in by_name_ is a view of its name, and by_ip_ is searched by its ip.
void FakeDns::erase(Order::iterator it) {
  by_name_.erase(std::string_view(it->name));
  by_ip_.erase(it->ip);
  order_.erase(it);
}

std::uint32_t FakeDns::next_from_cursor() noexcept {
  const std::uint32_t out = cursor_;
  cursor_ = cursor_ == last_ ? first_ : cursor_ + 1;
  return out;
}

Result<ip::address> FakeDns::fake_ip(std::string_view key) {
  std::lock_guard lock(mutex_);
  const TimePoint t = now();
  // Sweeping before the lookup keeps an expired name from being revived with its old address.
  sweep(t);
  if (auto it = by_name_.find(key); it != by_name_.end()) {
    touch(it->second, t);
    return ip::address(ip::address_v4(it->second->ip));
  }
  // With capacity_ zero, the eviction further down would erase from an empty list.
  if (first_ > last_ || capacity_ == 0) return Error(ErrorKind::other, "fake dns do alloc ip failed");

  // The next address in ascending order that no live entry holds. At most
  // `capacity_` addresses are held, so the search ends after that many steps;
  // a network smaller than the table can be wholly held, and then the least
  // recently used entry gives up its address.
  const std::uint64_t range = std::uint64_t{last_} - first_ + 1;
  std::optional<std::uint32_t> found;
  for (std::uint64_t n = 0; n < range && n <= capacity_; ++n) {
    const std::uint32_t candidate = next_from_cursor();
    if (!by_ip_.contains(candidate)) {
      found = candidate;
      break;
    }
  }
  // Reached only when each address in the range is held, so the list is not empty. The address is
  // copied out before the erase destroys its node.
  if (!found) {
    found = order_.front().ip;
    erase(order_.begin());
  }
  // Applies when a free address was found but the table is full. After a takeover above, the table
  // is already below capacity, so no second entry is lost.
  if (order_.size() >= capacity_) erase(order_.begin());

  order_.push_back(Entry{std::string(key), *found, t});
  auto it = std::prev(order_.end());
  // The view must refer to the name inside the list node; the characters behind key belong to the
  // caller.
  by_name_.emplace(std::string_view(it->name), it);
  by_ip_.emplace(it->ip, it);
  return ip::address(ip::address_v4(*found));
}

std::optional<std::string> FakeDns::qurey_domain(const ip::address& addr) {
  if (!addr.is_v4()) return std::nullopt;  // no IPv6 address is ever handed out
  std::lock_guard lock(mutex_);
  const TimePoint t = now();
  sweep(t);
  auto it = by_ip_.find(addr.to_v4().to_uint());
  if (it == by_ip_.end()) return std::nullopt;
  touch(it->second, t);
  // The name is copied while the lock is held, so the caller's string stays valid even if the
  // entry is evicted right afterwards.
  return it->second->name;
}

bool FakeDns::is_fake(const ip::address& addr) const noexcept {
  if (addr.is_v4()) return v4_net_.contains(addr.to_v4());
  return v6_net_.contains(addr.to_v6());
}

// ---------------------------------------------------------------------------
// Keys and answers

std::string fake_dns_key(const dns::Name& name) {
  std::string out;
  out.reserve(name.wire_length());
  std::u32string decoded;
  const auto wire = name.wire_labels();
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::size_t len = wire[pos];
    std::string_view label(reinterpret_cast<const char*>(wire.data() + pos + 1), len);
    pos += len + 1;
    // A failed decode may leave part of a result in decoded, but out is untouched, so the label
    // can still be written as received: xn--ab_c fails at the underscore and stays as it is. Only
    // decoded labels are folded to lower case; Example keeps its capital.
    if (is_ace_label(label) && punycode_decode(label.substr(4), decoded)) {
      // Unicode form; the IDNA mapping folds the label's ASCII letters.
      for (char32_t c : decoded) append_utf8(out, c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      append_escaped(out, label);
    }
    out.push_back('.');
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

Result<dns::Message> lookup_fake_dns(FakeDns& fake, const dns::Message& request) {
  if (request.questions.empty()) {
    return Error(ErrorKind::other, "local dns,request msg not contain query");
  }
  const dns::Question& question = request.questions.front();
  auto addr = fake.fake_ip(fake_dns_key(question.name));
  if (!addr) return addr.error();

  dns::Message response;
  // id, opcode and cd follow the request; rd is set even when the request left it clear.
  response.header.id = request.header.id;
  response.header.opcode = request.header.opcode;
  response.header.qr = true;
  response.header.rd = true;
  response.header.ra = true;
  response.header.cd = request.header.cd;
  response.header.rcode = dns::Rcode::no_error;
  response.questions.push_back(question);
  // The question type is not looked at: every query gets the one A record.
  if (addr->is_v4()) {
    response.answers.push_back(dns::Record::a(question.name, FakeDns::answer_ttl, addr->to_v4()));
  } else {
    response.answers.push_back(
        dns::Record::aaaa(question.name, FakeDns::answer_ttl, addr->to_v6()));
  }
  return response;
}

}  // namespace zorvik
