// The Shadowsocks TCP stream reading what a hostile line server sends back. The first input
// byte picks the method and the mode: raw (the input is the whole response, which rarely gets
// past the first tag) or, for the AEAD methods, sealed (the input is a list of chunks, each a
// 2-byte length and that many bytes, sealed here under a fixed salt so that lengths and
// payloads reach the reader behind the tags; the length field is taken as given, so lengths
// above the protocol's largest get through too).
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/tcp_stream.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <string>

using namespace zorvik;
using namespace zorvik::shadowsocks;

namespace {

struct Method {
  const char* name;
  const char* password;
};
constexpr Method kMethods[] = {
    {"aes-128-gcm", "fuzz-password"},
    {"aes-256-gcm", "fuzz-password"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
};

// salt, then each chunk of the input sealed as length and payload.
Bytes seal_chunks(const ShadowsocksCodec& codec, fuzz::Input input) {
  const std::size_t salt_size = salt_len(codec.method);
  Bytes out(salt_size, 0x5a);
  auto cipher = SessionCipher::create(codec.method, codec.key, out);
  if (!cipher) return {};
  while (input.size() >= 2) {
    const std::size_t declared = (std::size_t(input[0]) << 8) | input[1];
    input = input.subspan(2);
    const std::size_t n = std::min(declared & 0x3FFF, input.size());
    Bytes len{input.data() - 2, input.data()};
    len.resize(2 + 16);
    if (!cipher->seal(len, 2)) return {};
    out.insert(out.end(), len.begin(), len.end());
    Bytes body(input.begin(), input.begin() + n);
    body.resize(n + 16);
    if (!cipher->seal(body, n)) return {};
    out.insert(out.end(), body.begin(), body.end());
    input = input.subspan(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  const Method& m = kMethods[selector % std::size(kMethods)];
  static const Address server = Address(SocketAddr::v4({127, 0, 0, 1}, 8388));
  auto codec = ShadowsocksCodec::create(server, m.name, m.password, {});
  fuzz::require(codec.has_value());
  Bytes sealed;
  const bool aead = codec->method == ShadowsocksMethod::aes_128_gcm ||
                    codec->method == ShadowsocksMethod::aes_256_gcm;
  if (aead && (selector & 0x40)) {
    sealed = seal_chunks(*codec, input);
    input = sealed;
  }
  fuzz::against_server(input, [&](AnyStream near) -> fuzz::asio::awaitable<void> {
    auto s = ShadowsocksProxyStream::from_stream(std::move(near), *codec,
                                                 Address::domain("example.com", 443));
    fuzz::require(s.has_value());
    co_await fuzz::write_text(*s, "GET / HTTP/1.1\r\n\r\n");
    co_await fuzz::read_to_end(*s);
  }, fuzz::pieces(selector, 5));
  return 0;
}
