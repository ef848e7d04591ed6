// Helpers shared by the tests of this module.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "relay/tls13/connection.hpp"
#include "relay/tls13/trace_1rtt_data.hpp"

namespace zorvik::tls13::testing {

// Reads two digits of either case per byte, so "4f" gives 4 << 4 | 15 = 0x4f; an empty string
// gives no bytes. Throws on a character that is not a digit and on an odd length.
inline Bytes unhex(std::string_view s) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  if (s.size() % 2 != 0) throw std::invalid_argument("odd hex");
  return out;
}

// Writes two lowercase digits per byte, high half first, so unhex() reverses it.
inline std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

// Hands out queued byte strings in order, then zeros; counts what was asked.
struct ScriptedRandom {
  std::deque<Bytes> blocks;
  // The returned function holds a pointer to this object, which must outlive it and stay in place.
  RandomFn fn() {
    return [this](std::span<std::uint8_t> out) {
      Bytes b = blocks.empty() ? Bytes(out.size(), 0) : blocks.front();
      if (!blocks.empty()) blocks.pop_front();
      // One request uses up one block whatever its size: a short block is filled up with zeros,
      // and the rest of a long one is lost.
      b.resize(out.size(), 0);
      std::copy(b.begin(), b.end(), out.begin());
    };
  }
};

// Accepts whatever chain and server name it is given, so tests need no trusted root.
inline CertificatePolicy accept_any() {
  return [](const CertificateChain&, std::string_view) -> Result<void> { return {}; };
}

// The client settings that reproduce the recorded ClientHello.
inline std::shared_ptr<ClientConfig> trace_config(ScriptedRandom& random) {
  auto c = std::make_shared<ClientConfig>();
  c->cipher_suites.assign(std::begin(trace::kSuites), std::end(trace::kSuites));
  c->groups = {std::make_shared<X25519Group>()};
  c->supported_groups.assign(std::begin(trace::kAdvertisedGroups),
                             std::end(trace::kAdvertisedGroups));
  c->signature_schemes.assign(std::begin(trace::kSchemes), std::end(trace::kSchemes));
  c->extension_order.assign(std::begin(trace::kExtensionOrder), std::end(trace::kExtensionOrder));
  c->compatibility_mode = false;
  // 16385, one more than kMaxPlaintext.
  c->record_size_limit = 0x4001;
  c->certificate_policy = accept_any();
  // The queue order is the order of the draws: the client random is handed out first, the private
  // key second. A change in that order would give a different ClientHello.
  random.blocks = {unhex(trace::kClientRandom), unhex(trace::kClientPrivateKey)};
  // The config now refers to `random`, which the caller must keep alive as long as the config is
  // used.
  c->random = random.fn();
  return c;
}

}  // namespace zorvik::tls13::testing
