/*
 * Parses padding scheme text into a key-to-value map and a stop number, then draws random record
 * sizes from it on demand. Parsing checks only the stop value; the range text stays as written
 * until a size list is asked for, and it is read again on each call. One process-wide current
 * scheme sits behind a reader-writer lock. Readers take a shared pointer to it, and a replacement
 * swaps that pointer, so a connection holding the older scheme keeps it unchanged.
 */
#include "outbound/anytls/padding.hpp"

#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace zorvik::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=10\n"
    "    0=22-58\n"
    "    1=180-460\n"
    "    2=480-1050,c,200-580,c,400-880\n"
    "    3=42-130\n"
    "    4=320-1100,c,180-540\n"
    "    5=78-240\n"
    "    6=400-960,c,260-720\n"
    "    7=60-180\n"
    "    8=380-1080\n"
    "    9=70-220";

namespace {

// The result is a view into the caller's storage, so that storage must outlive it. Text of nothing
// but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((in[i + k] & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (in[i + k] & 0x3f);
    }
    if (ok) {
      // Rejects overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF decode to
      // 0x2F, which is below 0x80, so the two-byte form is refused.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Moves on one byte, not `len`, so that a valid character right after a broken lead byte is
      // still found. C0 AF therefore becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

// Decimal with an optional sign, as a standard integer parser reads it.
template <class T>
bool parse_int(std::string_view s, T& out, bool allow_minus) {
  // `std::from_chars` does not accept a leading plus, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  else if (!s.empty() && s[0] == '-' && !allow_minus) return false;
  if (s.empty()) return false;
  if (s[0] == '+' || (s[0] == '-' && s.size() == 1)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must use up the whole text: "10x" fails, and so does a value too large for `T`.
  return ec == std::errc() && p == s.data() + s.size();
}

std::mt19937_64& thread_rng() {
  // Each thread has its own generator, seeded on that thread's first draw, so drawing needs no
  // lock.
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  return rng;
}

struct DefaultFactory {
  DefaultFactory() {
    auto f = PaddingFactory::from_scheme(kDefaultPaddingScheme);
    if (!f) std::abort();  // the built-in text always parses
    factory = std::make_shared<const PaddingFactory>(std::move(*f));
  }
  std::shared_mutex lock;
  std::shared_ptr<const PaddingFactory> factory;
};

DefaultFactory& default_factory() {
  // A function-local static is built once, even when several threads make the first call together.
  static DefaultFactory instance;
  return instance;
}

}  // namespace

Result<PaddingFactory> PaddingFactory::from_scheme(std::string_view scheme) {
  return from_scheme(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(scheme.data()), scheme.size()));
}

Result<PaddingFactory> PaddingFactory::from_scheme(std::span<const std::uint8_t> scheme) {
  const std::string text = decode_lossy(scheme);
  PaddingFactory f;
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      // Splits at the first "=", so "a=b=c" stores "b=c" under "a". Trimming turns the indented "
      // 0=22-58" into key "0", which the lookup by packet number depends on.
      f.scheme_[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    // The last line may lack a newline, so the loop ends only after that line has been handled.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto stop = f.scheme_.find("stop");
  if (stop == f.scheme_.end()) return Error(ErrorKind::other, "missing 'stop' in padding scheme");
  if (!parse_int(std::string_view(stop->second), f.stop_, false))
    return Error(ErrorKind::other, "invalid 'stop' value");
  const auto digest = crypto::md5(scheme);
  static const char* hex = "0123456789abcdef";
  for (std::uint8_t b : digest) {
    f.md5_.push_back(hex[b >> 4]);
    f.md5_.push_back(hex[b & 0xf]);
  }
  f.raw_.assign(scheme.begin(), scheme.end());
  return f;
}

Result<std::shared_ptr<const PaddingFactory>> PaddingFactory::breed() {
  DefaultFactory& d = default_factory();
  std::shared_lock lock(d.lock);
  // The current scheme is immutable once published; a connection shares it
  // rather than copying it, and a replacement publishes a new one.
  return d.factory;
}

bool PaddingFactory::replace_default(std::span<const std::uint8_t> scheme) {
  // Parsing comes before the lock, so readers wait only for the pointer swap, and a bad scheme
  // leaves the current one in place.
  auto f = from_scheme(scheme);
  if (!f) return false;
  auto next = std::make_shared<const PaddingFactory>(std::move(*f));
  DefaultFactory& d = default_factory();
  std::unique_lock lock(d.lock);
  d.factory = std::move(next);
  return true;
}

std::vector<std::int32_t> PaddingFactory::generate_record_payload_sizes(
    std::uint32_t packet) const {
  std::vector<std::int32_t> out;
  // Keys are matched as decimal text, so packet 3 finds "3" but not "03". The stop number is not
  // consulted here; callers read it through `stop()`.
  auto it = scheme_.find(std::to_string(packet));
  if (it == scheme_.end()) return out;
  std::string_view rest = it->second;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (item == "c") {
      out.push_back(-1);
    } else if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      std::int64_t lo = 0;
      std::int64_t hi = 0;
      // Both ends must be at least 1. "5-" and "0-9" add nothing, and the items after them are
      // still read.
      if (parse_int(trim(item.substr(0, dash)), lo, true) &&
          parse_int(trim(item.substr(dash + 1)), hi, true) && lo >= 1 && hi >= 1) {
        if (lo == hi) {
          out.push_back(static_cast<std::int32_t>(lo));
        } else {
          // The distribution needs its lower bound first, so "58-22" draws from the same range as
          // "22-58".
          std::uniform_int_distribution<std::int64_t> dist(std::min(lo, hi), std::max(lo, hi));
          out.push_back(static_cast<std::int32_t>(dist(thread_rng())));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace zorvik::anytls
