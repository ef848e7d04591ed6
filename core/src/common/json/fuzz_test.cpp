// Bounded random testing of the parser: arbitrary and mutated input never
// crashes or reads outside the text (the tests run under AddressSanitizer),
// acceptance agrees with Boost.JSON's strict parser, and documents written by
// Boost.JSON's serializer read back to the same values.
#include "common/json/value.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::json {
namespace {

// Rebuilds our tree as a Boost.JSON value by recursion, so that the library's own comparison can
// be used. For a repeated key emplace() keeps the first value, while Boost.JSON's parser keeps the
// last, so results are comparable only for objects without duplicates.
boost::json::value to_boost(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return v.as_bool();
    case Kind::integer:
      // Only negative integers go through the signed type; the others use the unsigned one, which
      // 18446744073709551615 needs. Boost.JSON compares the two integer kinds by value, so a
      // non-negative number matches whichever kind its parser chose.
      if (v.is_negative()) return v.as_i64();
      return v.as_u64();
    case Kind::floating:
      return v.as_double();
    case Kind::string:
      return boost::json::string(v.as_string());
    case Kind::array: {
      boost::json::array a;
      for (const Value& item : v.items()) a.push_back(to_boost(item));
      return a;
    }
    case Kind::object: {
      boost::json::object o;
      for (const Member& m : v.members()) o.emplace(m.key, to_boost(m.value));
      return o;
    }
  }
  return nullptr;
}

bool has_duplicate_keys(const Value& v) {
  if (v.is_object()) {
    std::set<std::string_view> keys;
    for (const Member& m : v.members()) {
      if (!keys.insert(m.key).second || has_duplicate_keys(m.value)) return true;
    }
  }
  // This also runs for objects and scalars, so it relies on items() being empty for them.
  for (const Value& item : v.items()) {
    if (has_duplicate_keys(item)) return true;
  }
  return false;
}

// Same tree as Boost.JSON's, up to two deliberate differences in numbers:
// "-0" reads as a floating -0.0 (Boost.JSON: integer 0), and doubles are
// rounded correctly where Boost.JSON's default mode may be off by an ulp.
bool same(const Value& ours, const boost::json::value& theirs) {
  // One floating side is enough to compare as doubles: "-0" is floating here and integer 0 there,
  // and -0.0 == 0.0 holds.
  if (ours.is_floating() || theirs.is_double()) {
    if (!theirs.is_number()) return false;
    const double a = ours.as_double();
    const double b = theirs.to_number<double>();
    // The exact test comes first because the tolerance shrinks to zero with b. For b = 100 the
    // tolerance is 1e-13, about seven steps between neighbouring doubles.
    return a == b || std::fabs(a - b) <= std::fabs(b) * 1e-15;
  }
  return to_boost(ours) == theirs;
}

bool same_tree(const Value& ours, const boost::json::value& theirs) {
  if (ours.is_array()) {
    if (!theirs.is_array() || theirs.as_array().size() != ours.items().size()) return false;
    for (std::size_t i = 0; i < ours.items().size(); ++i) {
      if (!same_tree(ours.items()[i], theirs.as_array()[i])) return false;
    }
    return true;
  }
  if (ours.is_object()) {
    // Equal sizes plus every one of our keys being found on the other side mean equal key sets,
    // whatever the order. This needs distinct keys on our side, which check_against_boost ensures
    // before calling.
    if (!theirs.is_object() || theirs.as_object().size() != ours.members().size()) return false;
    for (const Member& m : ours.members()) {
      const auto* other = theirs.as_object().if_contains(m.key);
      if (other == nullptr || !same_tree(m.value, *other)) return false;
    }
    return true;
  }
  return same(ours, theirs);
}

// Parses a copy of the text in a buffer of exactly its size, so that any
// read past the end is caught.
Result<Document, Error> parse_exact(std::string_view text) {
  // The buffer is freed on return, while callers go on to read the Document. A Document that still
  // pointed into the text would therefore be caught under AddressSanitizer as well.
  const auto buf = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), buf.get());
  return parse(std::string_view(buf.get(), text.size()));
}

boost::json::value boost_parse(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options opts;
  // Boost.JSON allows a nesting depth of 32 by default. A random text of 47 opening brackets
  // already exceeds that, and a refusal for depth alone would blur the comparison of syntax.
  opts.max_depth = 10000;
  return boost::json::parse(text, ec, {}, opts);
}

constexpr std::string_view kSeeds[] = {
    R"({"log":{"level":"debug","output":"console"},"dns":{"platform":{"secure":"tls://1.1.1.1","bare":"8.8.8.8"},"setting":null},"ctl":{"report_log":false,"proxy_mode":1}})",
    R"([1,-2,3.5e-3,true,false,null,"a\"b\\c\u00e9\ud83d\ude00",{"k":[[],{}]}])",
    R"({"id":18446744073709551615,"neg":-9223372036854775808,"f":-0.0,"e":1E+2,"s":"\t\n"})",
    "{\"utf8\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"nested\":{\"a\":{\"b\":{\"c\":[0]}}}}",
};

// Where the two strict parsers legitimately part ways.
bool known_difference(const Result<Document, Error>& ours) {
  // Boost.JSON turns exponents too large for a double into infinity; we refuse them.
  return !ours && ours.error().message() == "number out of range";
}

void check_against_boost(std::string_view text) {
  const auto ours = parse_exact(text);
  boost::system::error_code ec;
  const boost::json::value theirs = boost_parse(text, ec);
  if (known_difference(ours)) return;
  ASSERT_EQ(ours.has_value(), !ec) << "text: " << text << "\nours: "
                                   << (ours ? std::string("ok") : ours.error().to_string())
                                   << "\nboost: " << ec.message();
  // Acceptance is compared for every text that gets here, but trees only without repeated keys:
  // {"a":1,"a":2} has two members here and one in Boost.JSON, so the sizes would differ.
  if (ours && !has_duplicate_keys(ours->root())) {
    ASSERT_TRUE(same_tree(ours->root(), theirs))
        << "text: " << text << "\nours: " << to_boost(ours->root()) << "\nboost: " << theirs;
  }
}

TEST(JsonFuzz, RandomBytes) {
  std::mt19937_64 rng(0x5eed);
  constexpr std::string_view alphabet = "{}[]\",:0123456789-+.eE \t\n\r\\utrfalsn/";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 48, '\0');
    for (char& c : text) {
      // About one character in eight is an arbitrary byte; the rest come from JSON punctuation,
      // digits, white space and the letters of true, false and null, so that some texts get past
      // the first token.
      c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    check_against_boost(text);
    // A failed ASSERT in the helper returns only from the helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonFuzz, MutationsOfValidDocuments) {
  std::mt19937_64 rng(42);
  for (const std::string_view seed : kSeeds) {
    ASSERT_TRUE(parse(seed).has_value()) << seed;
    for (int round = 0; round < 4000; ++round) {
      std::string text(seed);
      const int edits = 1 + static_cast<int>(rng() % 3);
      // Erasing can leave nothing, and the modulo below would then divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0:
            text[at] = static_cast<char>(rng() % 256);
            break;
          case 1:
            text.erase(at, 1 + rng() % 3);
            break;
          case 2:
            // The literal holds 12 characters, so the index runs from 0 to 11 and does not reach
            // the terminator.
            text.insert(at, 1, "{}[]\",:-0.e\\"[rng() % 12]);
            break;
          default: {
            // Repeats a piece of up to 8 bytes elsewhere in the text, cut short at the end: with 3
            // bytes left after the chosen position, at most 3 are copied. substr() makes a copy,
            // so inserting into the same string is fine.
            const std::size_t len = std::min<std::size_t>(1 + rng() % 8, text.size() - at);
            text.insert(rng() % text.size(), text.substr(at, len));
            break;
          }
        }
      }
      check_against_boost(text);
      if (HasFatalFailure()) return;
    }
  }
}

// Each seed is one object or array, so every proper prefix, the empty one included, lacks at least
// the final bracket and must be refused.
TEST(JsonFuzz, EveryTruncationFails) {
  for (const std::string_view seed : kSeeds) {
    for (std::size_t len = 0; len < seed.size(); ++len) {
      const auto r = parse_exact(seed.substr(0, len));
      ASSERT_FALSE(r.has_value()) << "length " << len << " of " << seed;
      // The position never lies beyond the text.
      const Position end = position_of(seed.substr(0, len), len);
      // Line decides first and column only on the same line. Equality is allowed, since a missing
      // token may be reported right at the end of the text.
      EXPECT_TRUE(r.error().line() < end.line ||
                  (r.error().line() == end.line && r.error().column() <= end.column));
    }
  }
}

boost::json::value random_value(std::mt19937_64& rng, int depth) {
  // Picks 7 and 8 are the containers. At depth 0 only 0 to 6 remain, all scalars, which ends the
  // recursion.
  const int pick = static_cast<int>(rng() % (depth > 0 ? 9 : 7));
  switch (pick) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::int64_t>(rng());
    case 3:
      return static_cast<std::uint64_t>(rng());
    case 4: {
      // An integer from -500000 to 499999 scaled by a power of two from -100 to 99: finite and
      // exactly representable, yet often long in decimal.
      const double d = std::ldexp(static_cast<double>(rng() % 1'000'000) - 500'000.0,
                                  static_cast<int>(rng() % 200) - 100);
      return d;
    }
    case 5:
    case 6: {
      // Code points from every UTF-8 length, controls and quotes included.
      std::string s;
      const std::size_t n = rng() % 12;
      for (std::size_t i = 0; i < n; ++i) {
        // The values sit around the points where the encoded length changes, such as 0x7FF and
        // 0x800, or 0xFFFF and 0x10000. Surrogates are absent because UTF-8 cannot encode them.
        static constexpr std::uint32_t kPoints[] = {0x00, 0x01, 0x1F, '"', '\\', '/', 'a', 0x7F,
                                                    0xE9, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000,
                                                    0x1F600, 0x10FFFF};
        const std::uint32_t cp = kPoints[rng() % std::size(kPoints)];
        if (cp < 0x80) {
          s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          // 0xE9 becomes C3 A9: the top bits give 0xC0 | 3, the low six 0x80 | 0x29.
          s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          // 0x1F600 becomes F0 9F 98 80, six bits in each byte after the first.
          s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
      }
      return boost::json::string(s);
    }
    case 7: {
      boost::json::array a;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) a.push_back(random_value(rng, depth - 1));
      return a;
    }
    default: {
      boost::json::object o;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) {
        // The index keeps keys distinct within an object, so no member overwrites another. About
        // half the keys also get a two-byte character and a quote, which exercises escapes in
        // keys.
        o[std::string("k") + std::to_string(i) + (rng() % 2 ? "\xc3\xa9\"" : "")] =
            random_value(rng, depth - 1);
      }
      return o;
    }
  }
}

TEST(JsonFuzz, SerializedDocumentsReadBack) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const boost::json::value original = random_value(rng, 5);
    const std::string text = boost::json::serialize(original);
    const auto ours = parse_exact(text);
    ASSERT_TRUE(ours.has_value()) << ours.error() << "\n" << text;
    // Unlike same(), this allows no tolerance: a double has to survive the trip through text
    // unchanged.
    ASSERT_EQ(to_boost(ours->root()), original) << text;
  }
}

}  // namespace
}  // namespace zorvik::json
