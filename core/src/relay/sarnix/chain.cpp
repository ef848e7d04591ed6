/*
 * Assembles the client's opening message in memory and then writes it out in full. The padding
 * length is settled first, since both the buffer size and the sealed proof depend on it, and one
 * fresh salt feeds the hop keys and the proof alike. Nothing is kept between calls, so each
 * handshake stands on its own.
 */
#include "relay/sarnix/chain.hpp"

#include "common/auth/seal.hpp"
#include "common/crypto/aes.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/random.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace zorvik::sarnix::chain {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Uniform in [lo, hi] by rejection, so that no value is favoured.
std::uint32_t draw(std::uint32_t lo, std::uint32_t hi) {
  const std::uint64_t span = std::uint64_t{hi} - lo + 1;
  // A multiple of span, so below it each remainder is equally frequent. For 64 to 512, span is
  // 449, and v = 1000 gives 64 + 102 = 166.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  for (;;) {
    std::uint64_t v = 0;
    crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    if (v < limit) return static_cast<std::uint32_t>(lo + v % span);
  }
}

}  // namespace

std::uint32_t padding_length(std::uint32_t padding_min, std::uint32_t padding_max) {
  const std::uint32_t n = padding_min < padding_max ? draw(padding_min, padding_max) : padding_min;
  // The cap comes after the draw, so 70000 to 80000 yields 65535 each time, and build_handshake
  // can narrow the result to 16 bits without loss.
  return std::min(n, kMaxPadding);
}

std::vector<std::uint8_t> build_handshake(const std::vector<std::string>& route, std::string_view psk,
                                          std::uint32_t padding_min, std::uint32_t padding_max) {
  const std::uint32_t padding = padding_length(padding_min, padding_max);
  std::array<std::uint8_t, auth::salt_len> salt{};
  crypto::random_bytes(salt);

  std::vector<std::uint8_t> out;
  out.reserve(auth::salt_len + 16 * route.size() + auth::proof_len + padding);
  out.insert(out.end(), salt.begin(), salt.end());

  for (std::size_t j = 0; j < route.size(); ++j) {
    std::vector<std::uint8_t> material(route[j].begin(), route[j].end());
    material.insert(material.end(), salt.begin(), salt.end());
    const auto key = crypto::blake3_derive_key(settings::sarnix_identity_context, material);
    // For route {a, b}, block 0 carries b's identity and block 1 the psk's; an empty route yields
    // no blocks.
    const std::string_view next = j + 1 < route.size() ? std::string_view(route[j + 1]) : psk;
    const auto identity = crypto::blake3(bytes_of(next));
    std::array<std::uint8_t, 16> block{};
    auto aes = crypto::AesEcb::create(key);
    // A 32-byte key always gives an AES-256 key schedule.
    aes->encrypt_block(std::span<const std::uint8_t, 16>(identity.data(), 16), block);
    out.insert(out.end(), block.begin(), block.end());
  }

  const auto proof = auth::seal(psk, salt, static_cast<std::uint16_t>(padding));
  out.insert(out.end(), proof.begin(), proof.end());

  // Offset taken before the resize, where the padding starts; the padding must be exactly as long
  // as the proof states.
  const std::size_t at = out.size();
  out.resize(at + padding);
  crypto::random_bytes(std::span(out.data() + at, padding));
  return out;
}

boost::asio::awaitable<Result<void>> write_handshake(AnyStream& stream,
                                                     const std::vector<std::string>& route,
                                                     std::string_view psk, std::uint32_t padding_min,
                                                     std::uint32_t padding_max) {
  // Kept in the coroutine frame until the last write, as the asio buffers below only point into
  // it.
  const auto message = build_handshake(route, psk, padding_min, padding_max);
  std::size_t done = 0;
  while (done < message.size()) {
    auto [ec, n] = co_await stream.async_write_some(
        boost::asio::buffer(message.data() + done, message.size() - done),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return zorvik::Error::from_code(ec);
    // Without this check a stream that accepts nothing would keep the loop running forever.
    if (n == 0) co_return zorvik::Error(ErrorKind::write_zero, "failed to write the whole buffer");
    done += n;
  }
  co_return Result<void>();
}

}  // namespace zorvik::sarnix::chain
