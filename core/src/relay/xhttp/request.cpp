/*
 * Builds the URI, the session id and the header list of an XHTTP request. apply_all_headers works
 * in a fixed order: configured headers go in first, their user-agent then selects a profile,
 * defaults fill the gaps, and the referer and signature come last. The outcome rests on three ways
 * to add a header: append keeps duplicates, set replaces, and insert_if_absent gives way to what
 * is there. Names are stored in lower case, which the lookups rely on. Request URIs go through a
 * parser, so a malformed host or path comes back as an error.
 */
#include "relay/xhttp/request.hpp"

#include <array>
#include <cstdio>
#include <span>

#include <boost/url/parse.hpp>

#include "common/auth/seal.hpp"
#include "common/crypto/base64.hpp"
#include "common/crypto/random.hpp"
#include "relay/spec/debug_text.hpp"
#include "relay/xhttp/pool.hpp"

namespace zorvik::xhttp {

namespace {

constexpr std::string_view kVersion = "128";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<RequestUri> parse(std::string raw) {
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) {
    return Error(ErrorKind::other, "invalid xhttp uri: " + parsed.error().message() +
                                       " (raw=" + debug_text::quoted(raw) + ")");
  }
  RequestUri uri;
  uri.authority = std::string(parsed->encoded_authority());
  // The target is the path together with any query, with percent-escapes left as they were
  // written.
  uri.path = std::string(parsed->encoded_target());
  // An empty authority is valid URI syntax, so the parser lets it through and it has to be refused
  // here.
  if (uri.authority.empty()) {
    return Error(ErrorKind::other,
                 "invalid xhttp uri: empty host (raw=" + debug_text::quoted(raw) + ")");
  }
  // Moved last, because parsed is a view into raw and the error texts above quote it.
  uri.text = std::move(raw);
  return uri;
}

enum class Profile { Chrome, Edge, Firefox, Safari, Curl, Golang, None, Custom };

// Reads the first user-agent. A missing one, or one with a byte outside tab and printable ASCII,
// selects Chrome. An empty one is left empty, a keyword such as "Edge" matches in either case, and
// other text is kept unchanged as Custom.
Profile choose_profile(const HeaderMap& h) {
  const std::string* ua = h.first("user-agent");
  if (ua == nullptr) return Profile::Chrome;
  for (unsigned char c : *ua) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return Profile::Chrome;
  }
  if (ua->empty()) return Profile::None;
  const std::string l = lower(*ua);
  if (l == "chrome") return Profile::Chrome;
  if (l == "edge") return Profile::Edge;
  if (l == "firefox") return Profile::Firefox;
  if (l == "safari") return Profile::Safari;
  if (l == "curl") return Profile::Curl;
  if (l == "golang") return Profile::Golang;
  return Profile::Custom;
}

// Applies a profile; true when fetch metadata follows.
bool apply_profile(HeaderMap& h, Profile p) {
  const std::string v(kVersion);
  switch (p) {
    case Profile::Chrome:
    case Profile::Edge: {
      const bool edge = p == Profile::Edge;
      std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                       v + ".0.0.0 Safari/537.36";
      if (edge) ua += " Edg/" + v + ".0.0.0";
      // set also removes the keyword that selected the profile, so "edge" itself is never sent.
      // The same goes for a configured accept-language, which the profile replaces.
      h.set("user-agent", ua);
      h.set("sec-ch-ua", "\"Not_A Brand\";v=\"8\", \"Chromium\";v=\"" + v + "\", \"" +
                             (edge ? "Microsoft Edge" : "Google Chrome") + "\";v=\"" + v + "\"");
      h.set("sec-ch-ua-mobile", "?0");
      h.set("sec-ch-ua-platform", "\"Windows\"");
      h.set("dnt", "1");
      h.set("accept-language", "en-US,en;q=0.9");
      return true;
    }
    case Profile::Firefox:
      h.set("user-agent",
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:130.0) Gecko/20100101 Firefox/130.0");
      h.set("dnt", "1");
      h.set("accept-language", "en-US,en;q=0.5");
      return true;
    case Profile::Safari:
      h.set("user-agent",
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/17.5 Safari/605.1.15");
      h.set("accept-language", "en-US,en;q=0.9");
      return true;
    case Profile::Curl:
      h.set("user-agent", "curl/8.7.1");
      return false;
    case Profile::Golang:
      // Without this the keyword "golang" would go out as the header's value.
      h.remove("user-agent");
      return false;
    case Profile::None:
    case Profile::Custom:
      return false;
  }
  return false;
}

}  // namespace

std::string generate_session_id() {
  std::array<std::uint8_t, 16> b{};
  crypto::random_bytes(b);
  // These two lines set the version 4 and variant bits of a random UUID: a byte 6 of 0xff becomes
  // 0x4f, and a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
    // Hyphens after 4, 6, 8 and 10 bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens
    // fill the reserved 36.
    if (i == 3 || i == 5 || i == 7 || i == 9) out.push_back('-');
  }
  return out;
}

Result<RequestUri> build_uri(const XhttpConf& conf, std::optional<std::string_view> session_id) {
  std::string raw = "https://" + conf.host + XhttpConf::normalized_path(conf.path);
  // No separator is added, so the id directly follows whatever normalized_path returns.
  if (session_id) raw.append(*session_id);
  return parse(std::move(raw));
}

Result<RequestUri> build_packet_uri(const XhttpConf& conf, std::string_view session_id,
                                    std::uint64_t seq) {
  std::string raw = "https://" + conf.host + XhttpConf::normalized_path(conf.path);
  raw.append(session_id);
  raw.push_back('/');
  // For session id "s" and seq 7 the URI ends in "s/7".
  raw.append(std::to_string(seq));
  return parse(std::move(raw));
}

std::string build_referer(const XhttpConf& conf) {
  // Both bounds are included: 3 and 5 give three to five X characters. If the minimum is not below
  // the maximum, the length is the minimum.
  const auto n = static_cast<std::size_t>(random_between(conf.padding_min, conf.padding_max));
  std::string out = "https://" + conf.host + XhttpConf::normalized_path(conf.path) + "?x_padding=";
  out.append(n, 'X');
  return out;
}

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Tab and bytes from 0x80 up pass; other control characters and 0x7f do not, so a value can never
// contain a line break.
bool valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // Tested before remove, so a refused value leaves the existing header in place. An accepted one
  // moves to the end of the list.
  if (!valid_header_value(value)) return;
  remove(name);
  list_.push_back({lower(name), std::string(value)});
}

void HeaderMap::insert_if_absent(std::string_view name, std::string_view value) {
  if (!contains(name)) set(name, value);
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  if (!valid_header_value(value)) return;
  list_.push_back({lower(name), std::string(value)});
}

void HeaderMap::remove(std::string_view name) {
  const std::string l = lower(name);
  std::erase_if(list_, [&](const h2::Header& h) { return h.name == l; });
}

// The pointer leads into list_, so it must not be used after the map has been changed.
const std::string* HeaderMap::first(std::string_view name) const noexcept {
  const std::string l = lower(name);
  for (const auto& h : list_) {
    if (h.name == l) return &h.value;
  }
  return nullptr;
}

void apply_fetch_metadata(HeaderMap& h) {
  // These three replace configured values, while the four below yield to them.
  h.set("sec-fetch-mode", "cors");
  h.set("sec-fetch-dest", "empty");
  h.set("sec-fetch-site", "same-origin");
  h.insert_if_absent("priority", "u=1, i");
  h.insert_if_absent("cache-control", "no-cache");
  h.insert_if_absent("pragma", "no-cache");
  h.insert_if_absent("accept", "*/*");
}

// Puts the salt in front of the proof and encodes both as one base64 string. The salt is drawn
// anew on each call, so a signature is not reused between requests with the same psk.
std::string make_signature(std::string_view psk) {
  std::array<std::uint8_t, auth::salt_len> salt{};
  crypto::random_bytes(salt);
  const auth::Proof proof = auth::seal(psk, salt, 0);
  std::array<std::uint8_t, auth::salt_len + auth::proof_len> raw{};
  std::copy(salt.begin(), salt.end(), raw.begin());
  std::copy(proof.begin(), proof.end(), raw.begin() + auth::salt_len);
  return crypto::base64_encode(crypto::ByteView(raw.data(), raw.size()));
}

HeaderMap apply_all_headers(const XhttpConf& conf, std::string_view referer, bool grpc) {
  HeaderMap h;
  for (const auto& [name, value] : conf.headers) {
    // Only the name is tested here because append tests the value. A pair that fails either test
    // is dropped without an error.
    if (valid_header_name(name)) h.append(name, value);
  }
  // The configured headers must already be in h, since choose_profile looks for their user-agent.
  // Curl, Golang, an empty and a custom user-agent get no fetch metadata.
  if (apply_profile(h, choose_profile(h))) apply_fetch_metadata(h);
  if (grpc && !conf.no_grpc_header) h.insert_if_absent("content-type", "application/grpc");
  // Added with set after everything else, so configured headers with these two names are replaced
  // and not sent alongside.
  h.set("referer", referer);
  h.set("x-zv-sig", make_signature(conf.psk));
  return h;
}

}  // namespace zorvik::xhttp
