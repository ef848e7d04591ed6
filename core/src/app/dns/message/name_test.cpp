/*
 * Exercises names through their public interface: parsing and printing, refusal of bad input,
 * building from raw labels, comparison and the subdomain test. Most tests run a table of cases
 * through one loop and print the input on failure, so a broken row can be identified. Expected
 * wire bytes are written out by hand, which checks the stored form independently of the printing
 * code.
 */
#include "app/dns/message/name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorvik::dns {
namespace {

std::string wire_of(const Name& n) {
  const auto w = n.wire_labels();
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

// Falls back to the root after recording the failure, so a bad literal fails the test without
// reading a value that is absent.
Name name(std::string_view text) {
  auto n = Name::from_text(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.has_value() ? *n : Name();
}

TEST(DnsName, ReadsPresentationForm) {
  struct Case {
    std::string_view text;
    std::string wire;  // labels without the final zero
    std::string_view back;
  };
  // The expected text differs from the input where several spellings mean the same byte: "\065"
  // comes back as plain "A", while "\000" stays escaped. That row passes an explicit length of 4
  // because the string constructor would otherwise stop at the zero byte.
  const Case cases[] = {
      {".", "", "."},
      {"example.com", std::string("\7example\3com"), "example.com."},
      {"Example.COM.", std::string("\7Example\3COM"), "Example.COM."},
      {"a\\.b.c", std::string("\3a.b\1c"), "a\\.b.c."},
      {"a\\\\b", std::string("\3a\\b"), "a\\\\b."},
      {"\\065\\000z", std::string("\3A\0z", 4), "A\\000z."},
      {"sp\\032ace", std::string("\6sp ace"), "sp\\032ace."},
      {"\\200", std::string("\1\xc8"), "\\200."},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.text);
    // Must be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(wire_of(*n), c.wire) << c.text;
    EXPECT_EQ(n->to_text(), c.back) << c.text;
    EXPECT_EQ(n->wire_length(), c.wire.size() + 1) << c.text;
    // The text form reads back to the same labels, byte for byte.
    auto again = Name::from_text(n->to_text());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_TRUE(again->equals_exact(*n)) << c.text;
  }
}

TEST(DnsName, RefusesMalformedText) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 bytes take 256 bytes of wire form with the final zero.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  // 3 * 64 + 62 + 1 = 255: the longest name there is.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_TRUE(Name::from_text(label63).has_value());
  auto max = Name::from_text(longest);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->wire_length(), 255u);

  struct Case {
    std::string text;
    std::string_view error;
  };
  // Neighbouring rows reach different checks. "a\25" runs out of characters, while "a\2x5" has
  // enough but one is no digit. Adding "b" to the longest name makes its last label 62 bytes, so
  // the total is 192 + 63 + 1 = 256.
  const Case cases[] = {
      {"", "empty text"},
      {"a..b", "empty label"},
      {"..", "empty label"},
      {".a", "empty label"},
      {label64, "label longer than 63 bytes"},
      {too_long, "name longer than 255 bytes"},
      {longest + "b", "name longer than 255 bytes"},
      {"a\\", "dangling escape"},
      {"a\\25", "three digits"},
      {"a\\2x5", "three digits"},
      {"a\\256", "above 255"},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.text);
    ASSERT_TRUE(n.has_error()) << c.text;
    EXPECT_EQ(n.error().kind(), ErrorKind::invalid_data);
    // Looks for a fragment, since the full message adds a prefix and, for empty labels, the
    // offending text.
    EXPECT_NE(n.error().message().find(c.error), std::string::npos)
        << c.text << " -> " << n.error().message();
  }
}

TEST(DnsName, FromLabelsChecksEachLabel) {
  // The dot in "a.b" is label data, so this makes three labels and the text form has to escape it.
  const std::vector<std::string_view> good = {"www", "Example", "a.b"};
  auto n = Name::from_labels(good);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->to_text(), "www.Example.a\\.b.");
  EXPECT_EQ(n->labels(), good);
  EXPECT_EQ(n->label_count(), 3u);

  // Kept in a named string because the view in long_label refers to its storage.
  const std::string label64(64, 'x');
  const std::vector<std::string_view> empty_label = {"a", ""};
  const std::vector<std::string_view> long_label = {label64};
  EXPECT_TRUE(Name::from_labels(empty_label).has_error());
  EXPECT_TRUE(Name::from_labels(long_label).has_error());
  EXPECT_TRUE(Name().is_root());
  EXPECT_EQ(Name().label_count(), 0u);
}

TEST(DnsName, ComparesWithoutCaseButKeepsIt) {
  const Name lower = name("www.example.com");
  const Name mixed = name("WWW.Example.Com.");
  EXPECT_EQ(lower, mixed);
  EXPECT_FALSE(lower.equals_exact(mixed));
  EXPECT_EQ(lower.hash(), mixed.hash());
  EXPECT_NE(lower.to_text(), mixed.to_text());
  EXPECT_EQ(mixed.to_text(), "WWW.Example.Com.");

  // Only ASCII letters fold: bytes 0xC0 and 0xE0 differ by the same bit as
  // 'A' and 'a' but are not letters.
  EXPECT_FALSE(name("\\192") == name("\\224"));
  // Stored sizes differ here, 12 bytes against 11.
  EXPECT_FALSE(name("example.com") == name("example.co"));
  // Both take 5 bytes and hold the same letters; only the position of the length bytes tells them
  // apart.
  EXPECT_FALSE(name("ab.c") == name("a.bc"));

  std::unordered_set<Name, NameHash> set{lower};
  // Succeeds only if the hash and operator== both ignore case.
  EXPECT_TRUE(set.count(mixed));
}

TEST(DnsName, SubdomainFollowsLabelBoundaries) {
  struct Case {
    std::string_view child;
    std::string_view parent;
    bool expected;
  };
  // The root row matches because the walk consumes all labels and leaves a zero-length suffix.
  // "example.org" has the same size as its parent, so only the byte comparison can reject it.
  const Case cases[] = {
      {"www.example.com", "example.com", true},
      {"WWW.EXAMPLE.COM", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", ".", true},
      {"badexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"example.org", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(c.child).is_subdomain_of(name(c.parent)), c.expected)
        << c.child << " under " << c.parent;
  }
}

}  // namespace
}  // namespace zorvik::dns
