/*
 * Builds the keyed hash, the v3 session id and the error codes of the ShadowTLS client, and picks
 * the handshake for a connection. An Hmac is keyed once and then fed as bytes pass; taking a tag
 * works on copies, so one running state can yield a tag after each record. generate_session_id
 * uses the same trick to tag a ClientHello without disturbing the caller's state. wrap_stream
 * takes the connection, turns down a bad server name before any byte is sent, and otherwise hands
 * stream, configuration and time limit to the v2 or v3 handshake.
 */
#include "outbound/shadowtls/shadowtls.hpp"

#include "common/crypto/digest.hpp"
#include "relay/spec/outbound_error.hpp"
#include "outbound/shadowtls/handshake.hpp"
#include "relay/tls/tls_layer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace zorvik::shadowtls {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-1 block size

class StreamErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowtls"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamError>(ev)) {
      case StreamError::unexpected_eof: return "unexpected eof";
      case StreamError::appdata_verify_failed: return "appdata verify failed";
      case StreamError::write_zero: return "failed to write whole data";
    }
    return "shadowtls error";
  }
};

}  // namespace

ShadowTlsConf ShadowTlsConf::create(std::string password, std::string sni,
                                    std::vector<std::string> alpn,
                                    const std::optional<std::string>& mode) {
  ShadowTlsConf c;
  c.password = std::move(password);
  c.sni = std::move(sni);
  c.alpn = std::move(alpn);
  // The comparison is exact and case-sensitive, so "V2" or an empty text gives v3.
  c.version = mode && *mode == "v2" ? Version::v2 : Version::v3;
  return c;
}

// ---- HMAC-SHA1 with a running state that can be copied ----

Hmac::Ctx Hmac::copy_of(const Ctx& c) {
  Ctx out(EVP_MD_CTX_new());
  if (!out || EVP_MD_CTX_copy_ex(out.get(), c.get()) != 1) std::abort();
  return out;
}

Hmac::Hmac(std::string_view key, ByteView first, ByteView second)
    : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  std::array<std::uint8_t, kBlock> block{};
  // HMAC wants a key of exactly one block. A longer key becomes its 20-byte SHA-1 and 44 zero
  // bytes; a 64-byte key is used as it is, a shorter one is padded with zeros.
  if (key.size() > kBlock) {
    const auto digest = crypto::sha1(
        ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  if (!inner_ || !outer_ || EVP_DigestInit_ex(inner_.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(inner_.get(), pad.data(), pad.size()) != 1) {
    std::abort();
  }
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  if (EVP_DigestInit_ex(outer_.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(outer_.get(), pad.data(), pad.size()) != 1) {
    std::abort();
  }
  // Both arrays still hold the key, pad merely XORed with a constant, so they are wiped before the
  // stack is reused.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  update(first);
  update(second);
}

Hmac::Hmac(const Hmac& other) : inner_(copy_of(other.inner_)), outer_(copy_of(other.outer_)) {}

Hmac& Hmac::operator=(const Hmac& other) {
  if (this != &other) {
    inner_ = copy_of(other.inner_);
    outer_ = copy_of(other.outer_);
  }
  return *this;
}

void Hmac::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(inner_.get(), data.data(), data.size()) != 1) {
    std::abort();
  }
}

std::array<std::uint8_t, 20> Hmac::value() const {
  std::array<std::uint8_t, 20> inner_hash{};
  std::array<std::uint8_t, 20> out{};
  // Finalising ends a digest context, so both are copied first; inner_ can then take more data and
  // outer_ stays ready for the next inner hash.
  Ctx in = copy_of(inner_);
  Ctx outer = copy_of(outer_);
  unsigned len = 0;
  if (EVP_DigestFinal_ex(in.get(), inner_hash.data(), &len) != 1 ||
      EVP_DigestUpdate(outer.get(), inner_hash.data(), inner_hash.size()) != 1 ||
      EVP_DigestFinal_ex(outer.get(), out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

std::array<std::uint8_t, 4> Hmac::tag() const {
  const auto v = value();
  return {v[0], v[1], v[2], v[3]};
}

std::array<std::uint8_t, 32> kdf(std::string_view password, ByteView server_random) {
  std::vector<std::uint8_t> input(password.begin(), password.end());
  input.insert(input.end(), server_random.begin(), server_random.end());
  auto out = crypto::sha256(input);
  // The vector holds a copy of the password, which freeing alone would leave in memory.
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

std::array<std::uint8_t, 32> generate_session_id(const Hmac& hmac, ByteView hello,
                                                 const RandomFill& random) {
  // type (1), length (3), version (2), random (32), id length (1), id (32)
  constexpr std::size_t kIdAt = 39;
  constexpr std::size_t kIdEnd = kIdAt + 32;
  std::array<std::uint8_t, 32> id{};
  // Too short to hold the id field: the zeros go back without drawing random bytes.
  if (hello.size() < kIdEnd) return id;
  random(std::span<std::uint8_t>(id.data(), 28));
  Hmac h = hmac;
  // The id is fed in place of bytes 39 to 70 because `hello` still has zeros there; hashing
  // `hello` whole would leave the 28 random bytes outside the tag.
  h.update(hello.subspan(0, kIdAt));
  h.update(id);
  h.update(hello.subspan(kIdEnd));
  const auto tag = h.tag();
  std::copy(tag.begin(), tag.end(), id.begin() + 28);
  return id;
}

// ---- errors ----

const boost::system::error_category& stream_error_category() noexcept {
  // One object for all codes, since to_error recognises this layer's codes by comparing
  // categories.
  static const StreamErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamError e) noexcept {
  return {static_cast<int>(e), stream_error_category()};
}

Error to_error(const boost::system::error_code& ec) {
  if (ec.category() == stream_error_category()) {
    switch (static_cast<StreamError>(ec.value())) {
      case StreamError::unexpected_eof: return Error(ErrorKind::unexpected_eof, ec.message());
      case StreamError::appdata_verify_failed: return Error(ErrorKind::invalid_data, ec.message());
      case StreamError::write_zero: return Error(ErrorKind::write_zero, ec.message());
    }
  }
  // Also reached by a code of this category whose value is none of the three above.
  return Error::from_code(ec);
}

// ---- the layer ----

boost::asio::awaitable<Result<AnyStream>> ShadowTlsLayer::wrap_stream(AnyStream inner) const {
  if (tls::classify_server_name(conf_.sni) == tls::ServerNameKind::invalid) {
    inner.close();
    co_return OutBoundError(OutBoundError::Kind::NotSupportProtocal, "sni wrong!").to_error();
  }
  if (conf_.version == Version::v2) co_return co_await handshake_v2(conf_, std::move(inner), timeout_);
  co_return co_await handshake_v3(conf_, std::move(inner), timeout_);
}

}  // namespace zorvik::shadowtls
