/*
 * Checks the settings of a REALITY layer and runs its TLS 1.3 client handshake. The texts become a
 * RealityConf, which goes into a per-connection session-id generator; that generator derives an
 * auth key from the ClientHello, seals a 16-byte proof and leaves the key in a slot shared with
 * the certificate policy. The policy later reads the slot to check the leaf's signature field, so
 * the generator has to run first: with an empty slot no certificate is accepted.
 * RealityLayer::wrap_stream ties these together and finishes its own checks before it hands the
 * leaf stream to the connector.
 */
#include "relay/reality/reality.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/aead.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"
#include "relay/tls/client_config.hpp"

namespace zorvik::reality {
namespace {

Error settings_error(std::string message) {
  return Error(ErrorKind::other, std::string(kSettingsError) + message);
}

// ---- base64, strict, in the two spellings a public key may take ----

enum class Padding : std::uint8_t { forbidden, canonical };

struct Base64Alphabet {
  char c62;
  char c63;
  Padding padding;
};
constexpr Base64Alphabet kUrlSafeNoPad{'-', '_', Padding::forbidden};
constexpr Base64Alphabet kStandardPadded{'+', '/', Padding::canonical};

// Gives 0 to 63, or -1 for a byte outside the alphabet; "=" is one of those, so padding has to be
// cut off first.
int symbol_value(char c, const Base64Alphabet& a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == a.c62) return 62;
  if (c == a.c63) return 63;
  return -1;
}

std::string invalid_byte(std::uint8_t byte, std::size_t offset) {
  return "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Decodes `text`; on failure the fault in the decoder's words. Non-zero
// unused bits in the last symbol are refused, so each key has one spelling
// per alphabet.
Result<Bytes, std::string> base64_decode(std::string_view text, const Base64Alphabet& a) {
  // Trailing "=" are padding; one anywhere else is an invalid byte.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  // Bytes are checked before length and padding, so a wrong alphabet is what gets reported: a
  // url-safe key with "=" appended, read as standard base64, fails on its first "-" and not on its
  // padding.
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(text[i], a) < 0) {
      return invalid_byte(static_cast<std::uint8_t>(text[i]), i);
    }
  }
  // Four symbols carry three bytes. Two or three left over still give one or two bytes, but a
  // single one holds 6 bits and cannot fill a byte.
  if (symbols % 4 == 1) return std::string("Encoded text cannot have a 6-bit remainder.");
  std::size_t pads = text.size() - symbols;
  if (a.padding == Padding::forbidden && pads != 0) return std::string("Invalid padding");
  // A 32-byte key has 43 symbols: 43 % 4 = 3, so one "=" is due. The outer % 4 turns 4 into 0 when
  // the symbols come out even.
  if (a.padding == Padding::canonical && pads != (4 - symbols % 4) % 4) {
    return std::string("Invalid padding");
  }
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // `acc` is not cleared between bytes; older bits shift out at the top or are dropped by the
    // cast to one byte. Only its low `bits` bits are still pending, and that count runs 6, 4, 2, 0
    // over each group of four symbols.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i], a));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // "AB" decodes to one byte with 4 bits left over; B is 1, so those bits are 0001 and the text is
  // refused at offset 1. Bits can only be left over when there was a symbol, so the index below is
  // valid.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return "Invalid last symbol " + std::to_string(static_cast<std::uint8_t>(text[symbols - 1])) +
           ", offset " + std::to_string(symbols - 1) + ".";
  }
  return out;
}

// ---- the integer parsers the settings texts are read with ----

// An unsigned integer in `radix` as the settings' integer parser reads it: an
// optional "+" and then at least one digit; false for anything else or a
// value over `max`.
bool parse_unsigned(std::string_view s, int radix, unsigned max, unsigned& out) {
  // Only one sign is dropped: "+" alone is then empty and "++1" fails on its second "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    // Other characters become 99, above both radices used here, so the single comparison below
    // refuses them together with digits too large for the radix.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= radix) return false;
    // The limit is tested after each digit, so `v` starts each step at no more than `max`. With
    // the callers' 255 the largest step is 255 * 16 + 15 = 4095, which cannot wrap however long
    // the text is.
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > max) return false;
  }
  out = v;
  return true;
}

// A two-character pair quoted for a message; bytes outside printable ASCII
// (pieces of a multi-byte character) are shown as \xNN so the text stays valid.
std::string quote_pair(std::string_view pair) {
  std::string out;
  for (char c : pair) {
    // Without the unsigned cast a byte such as 0xc3 could be negative and index before the digit
    // table. Here it gives 12 and 3, shown as \xc3.
    auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(c);
    } else {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}

// Empty pieces are kept, so "1..3" gives "1", "" and "3", and an empty text gives one empty piece.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = s.find('.', at);
    parts.push_back(s.substr(at, dot == std::string_view::npos ? s.npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

std::array<std::uint8_t, 32> random_session_id() {
  std::array<std::uint8_t, 32> out{};
  crypto::random_bytes(out);
  return out;
}

}  // namespace

Result<RealityConf> RealityConf::create(std::string_view public_key, std::string_view short_id,
                                        const std::optional<std::string>& client_version) {
  RealityConf conf;

  // The url-safe spelling is tried first. If both fail, the error reported is that of the standard
  // attempt, because the second result replaces the first.
  auto key = base64_decode(public_key, kUrlSafeNoPad);
  if (!key) key = base64_decode(public_key, kStandardPadded);
  if (!key) return settings_error("reality public_key base64: " + key.error());
  // The copy below has no bound of its own and writes into a 32-byte array, so the length must be
  // settled here.
  if (key->size() != 32) return settings_error("reality public_key must be 32 bytes");
  std::copy(key->begin(), key->end(), conf.public_key.begin());

  if (!short_id.empty()) {
    // An odd length would leave a single character as the last piece, and parse_unsigned would
    // take it for a whole byte.
    if (short_id.size() % 2 != 0) {
      return settings_error("reality short_id hex: hex string '" + std::string(short_id) +
                            "' has an odd length");
    }
    Bytes id;
    for (std::size_t i = 0; i < short_id.size(); i += 2) {
      std::string_view pair = short_id.substr(i, 2);
      unsigned v = 0;
      // A sign counts as one of the two characters: "+1" gives the byte 0x01.
      if (!parse_unsigned(pair, 16, 255, v)) {
        return settings_error("reality short_id hex: invalid hex '" + quote_pair(pair) +
                              "': invalid digit found in string");
      }
      id.push_back(static_cast<std::uint8_t>(v));
    }
    if (id.size() > 8) return settings_error("reality short_id must be at most 8 bytes");
    // A shorter id keeps zeros at its end: "a1b2" becomes a1 b2 followed by six zero bytes.
    std::copy(id.begin(), id.end(), conf.short_id.begin());
  }

  // Without a value the default version in RealityConf stands. A present but empty text splits
  // into one part and is refused.
  if (client_version) {
    auto parts = split_dots(*client_version);
    if (parts.size() != 3) {
      return settings_error("reality client_version: expected x.y.z, got '" + *client_version +
                            "'");
    }
    for (std::size_t i = 0; i < 3; ++i) {
      unsigned v = 0;
      if (!parse_unsigned(parts[i], 10, 255, v)) {
        return settings_error("reality client_version: invalid version component '" +
                              std::string(parts[i]) + "'");
      }
      conf.version[i] = static_cast<std::uint8_t>(v);
    }
  }
  return conf;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  return crypto::hmac_sha256(key, message);
}

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

tls13::SessionIdGenerator build_session_id_generator(const RealityConf& conf, SharedKeySlot slot,
                                                     UnixClock clock) {
  // The configuration is copied into the closure, so the generator may outlive the caller's
  // RealityConf.
  return [conf, slot = std::move(slot), clock = std::move(clock)](
             ByteView hello, tls13::KeyExchange* kx) -> std::array<std::uint8_t, 32> {
    tls13::RawEcdheExport* raw = kx ? kx->as_raw_ecdhe() : nullptr;
    // The random fills bytes 6 to 37, after four bytes of handshake header and two of version, so
    // 38 bytes is the least the slices below can read.
    if (raw == nullptr || hello.size() <= 37) return random_session_id();

    std::array<std::uint8_t, 32> shared = raw->ecdh_with(conf.public_key);
    // HKDF-SHA256: salt = the first 20 bytes of the random, input = the
    // shared secret, info = "REALITY"; one output block.
    std::array<std::uint8_t, 32> prk = hmac_sha256(hello.subspan(6, 20), shared);
    // The final 0x01 is HKDF's block counter. One SHA-256 block is exactly the 32 bytes an AES-256
    // key needs, so no second round follows.
    static constexpr std::uint8_t kInfo[8] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 0x01};
    std::array<std::uint8_t, 32> auth_key = hmac_sha256(prk, kInfo);
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(prk.data(), prk.size());

    std::array<std::uint8_t, 32> sealed{};
    sealed[0] = conf.version[0];
    sealed[1] = conf.version[1];
    sealed[2] = conf.version[2];
    sealed[3] = 0;
    // An empty clock counts as time 0, and so does a time before 1970. Later times keep their low
    // 32 bits, big-endian: 0x123456789 is sealed as 23 45 67 89.
    std::int64_t now = clock ? clock() : 0;
    auto t = static_cast<std::uint32_t>(now < 0 ? 0 : now);
    sealed[4] = static_cast<std::uint8_t>(t >> 24);
    sealed[5] = static_cast<std::uint8_t>(t >> 16);
    sealed[6] = static_cast<std::uint8_t>(t >> 8);
    sealed[7] = static_cast<std::uint8_t>(t);
    std::copy(conf.short_id.begin(), conf.short_id.end(), sealed.begin() + 8);

    auto aead = crypto::Aead::create(crypto::AeadKind::aes_256_gcm, auth_key);
    auto nonce = hello.subspan<26, 12>();
    // Sealing is done in place: the 16 proof bytes are encrypted where they stand and the tag
    // fills the other 16. On failure the slot stays as it was, so the policy has no key from this
    // proof.
    if (!aead || !aead->seal(sealed, 16, nonce, hello)) {
      OPENSSL_cleanse(auth_key.data(), auth_key.size());
      return random_session_id();
    }
    // Written only after sealing succeeded, so a key in the slot means that its proof is in the
    // session id.
    if (slot) slot->auth_key = auth_key;
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
    return sealed;
  };
}

tls13::CertificatePolicy certificate_policy(SharedKeySlot slot) {
  return [slot = std::move(slot)](const tls13::CertificateChain& chain,
                                  std::string_view) -> Result<void> {
    auto refuse = [](const char* why) {
      return Error(ErrorKind::invalid_data, std::string("reality certificate refused: ") + why);
    };
    X509* leaf = chain.leaf();
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
      return refuse("not an Ed25519 key");
    }
    std::uint8_t raw[32];
    std::size_t raw_len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &raw_len) != 1 || raw_len != 32) {
      return refuse("not an Ed25519 key");
    }
    if (!slot || !slot->auth_key) return refuse("no auth key for this connection");
    // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, which is why the proof fits
    // the certificate's signature field.
    std::uint8_t mac[64];
    unsigned mac_len = 0;
    if (HMAC(EVP_sha512(), slot->auth_key->data(), 32, raw, sizeof raw, mac, &mac_len) ==
            nullptr ||
        mac_len != 64) {
      return refuse("HMAC failed");
    }
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&signature, &alg, leaf);
    // The length is tested first so that the comparison cannot read past a shorter signature.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (signature == nullptr || ASN1_STRING_length(signature) != 64 ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(signature), mac, 64) != 0) {
      return refuse("signature is not the server's proof");
    }
    return {};
  };
}

bool valid_server_name(std::string_view name) {
  std::string text(name);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    return true;
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t at = 0;
  // The "<=" lets a dot at the very end produce one more, empty label: "a.." loses one dot above
  // and is refused here for the other.
  while (at <= name.size()) {
    std::size_t dot = std::min(name.find('.', at), name.size());
    std::string_view label = name.substr(at, dot - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    at = dot + 1;
  }
  // A name whose last label is all digits would read as a malformed address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

boost::asio::awaitable<Result<AnyStream>> RealityLayer::wrap_stream(
    AnyStream leaf, std::chrono::milliseconds timeout) const {
  // Only for faults found while this coroutine still owns the leaf. Once it has been moved into
  // the connector, the handshake failure below returns without this helper.
  auto fail = [&leaf](Error e) {
    leaf.close();
    return e;
  };
  auto conf = RealityConf::create(settings_.public_key, settings_.short_id,
                                  settings_.client_version);
  if (!conf) co_return fail(conf.error());
  // The identity comes from the same process-wide settings as the TLS
  // layer's; a line that asks for it fails here rather than connecting
  // without the certificate it expects.
  std::shared_ptr<const tls13::ClientIdentity> identity;
  if (settings_.use_client_cert) {
    auto trust = tls::current_trust();
    if (!trust->client_cert) {
      co_return fail(Error(ErrorKind::other, std::string(kTlsError) + "client cert setup failed: " +
                                                 trust->client_cert.error().text));
    }
    // This refers into `trust`, which has to stay in scope until the identity has been made.
    const cert::ClientAuthCert& id = **trust->client_cert;
    auto made = tls13::make_client_identity(
        std::vector<Bytes>(id.chain.begin(), id.chain.end()), id.key);
    if (!made) {
      co_return fail(Error(ErrorKind::other, std::string(kTlsError) + "client cert setup failed: " +
                                                 made.error().message()));
    }
    identity = std::move(*made);
  }
  if (!valid_server_name(settings_.sni)) {
    co_return fail(Error(ErrorKind::other, std::string(kProtocolError) + "invalid SNI"));
  }

  // A fresh configuration per connection: its certificate check shares this
  // connection's key slot with the generator.
  auto slot = std::make_shared<KeySlot>();
  auto config = std::make_shared<tls13::ClientConfig>();
  config->groups = {std::make_shared<tls13::RealityX25519Group>()};
  config->alpn = settings_.alpn;
  config->certificate_policy = certificate_policy(slot);
  config->client_identity = std::move(identity);
  tls13::TlsConnector connector(std::move(config), false);

  // The settings are read through `this` after the coroutine starts, so the layer must stay alive
  // until the awaitable finishes.
  auto stream = co_await connector.connect_with_session_id_generator(
      settings_.sni, std::move(leaf), build_session_id_generator(*conf, slot), timeout);
  if (!stream) {
    co_return Error(ErrorKind::other, std::string(kTlsError) + "Reality TLS handshake failed: " +
                                          stream.error().to_string());
  }
  co_return std::move(*stream);
}

}  // namespace zorvik::reality
