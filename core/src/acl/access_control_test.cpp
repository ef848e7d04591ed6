/*
 * Drives rule loading and matching from the outside: rule text goes into an AccessControlLoader,
 * build() turns it into an AccessControl, and queries against that are compared with the policy
 * they should yield. Most tests are tables, with a fresh loader wherever cases must not influence
 * each other and one shared loader where the order of lines is the point. Text goes in from
 * memory, through a stream or from a file in a scratch folder, and the three ways are checked
 * against one another. The rest covers refusal messages, the country and AS number tables, joining
 * of rule file names and white hosts.
 */
#include "acl/access_control.hpp"
#include "acl/rule_path.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik::acl {
namespace {

using P = std::optional<AclPolicy>;
// Typed as optionals so that they compare directly with what the matchers return, where no value
// means that no rule applied.
constexpr P kNone = std::nullopt;
constexpr P kProxy = AclPolicy::Proxy;
constexpr P kDirect = AclPolicy::Direct;
constexpr P kReject = AclPolicy::Reject;

// make_address throws on malformed text, so a mistyped address in a table stops the test instead
// of quietly becoming some other target.
Address ip(const char* text, std::uint16_t port = 443) {
  return Address(boost::asio::ip::make_address(text), port);
}
// Does no trimming or lower-casing of its own, because several cases depend on blanks, trailing
// dots or upper case in the queried name.
Address dn(std::string name, std::uint16_t port = 443) { return Address::domain(std::move(name), port); }

// Comparing this text rather than the optionals makes a failed expectation print readable policy
// names.
std::string show(P p) { return p ? std::string(display_text(*p)) : std::string("none"); }

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string
  // rather than a literal. The folder name is unique, which keeps parallel test runs apart.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "acl-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Binary mode keeps CRLF pairs and raw bytes exactly as given. The temporary stream is destroyed
  // at the end of its statement, so the text is flushed and the file closed before the caller gets
  // the path.
  std::filesystem::path write(const std::string& name, std::string_view text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Rule-file texts loaded in order (as the manual file, ..., the main file),
// then queried through the rule matchers the routing decision consults.

struct Query {
  Address target;
  P want;
};

struct FileCase {
  const char* name;
  // Each entry is a whole file and needs its own "[Rule]" line: load_rule_text starts a new
  // LineFeed every time, so section state does not carry over, while the rules collected in the
  // loader do.
  std::vector<std::string> files;
  std::vector<Query> queries;
};

const std::vector<FileCase>& file_cases() {
  // Some literals are split right after a hex escape, as in "\xc3\xbc" "cher.de". An escape takes
  // in every hex digit that follows, so without the split the 'c' would become part of the escape;
  // the 'D' of DOMAIN has the same effect.
  static const std::vector<FileCase> cases = {
      {"no rule section adds nothing",
       {"DOMAIN,a.com,DIRECT\nIP-CIDR,10.0.0.0/8,REJECT\n"},
       {{dn("a.com"), kNone}, {ip("10.1.1.1"), kNone}}},
      {"lines before the section are ignored",
       {"[General]\nDOMAIN,x.com,REJECT\n[Rule]\nDOMAIN,a.com,DIRECT\n"},
       {{dn("a.com"), kDirect}, {dn("x.com"), kNone}}},
      {"section header is trimmed but case-sensitive",
       {" \t[Rule]  \nDOMAIN,a.com,DIRECT\n", "[rule]\nDOMAIN,b.com,DIRECT\n"},
       {{dn("a.com"), kDirect}, {dn("b.com"), kNone}}},
      {"any line starting with [ ends the section",
       {"[Rule]\nDOMAIN,a.com,DIRECT\n[Other]\nDOMAIN,b.com,DIRECT\n[Rule]\nDOMAIN,c.com,DIRECT\n",
        "[Rule]\nDOMAIN,d.com,DIRECT\n[Rule]\nDOMAIN,e.com,DIRECT\n"},
       {{dn("a.com"), kDirect}, {dn("b.com"), kNone}, {dn("c.com"), kNone},
        {dn("d.com"), kDirect}, {dn("e.com"), kNone}}},
      {"non-ASCII, undecodable, comment and blank lines are skipped whole",
       {"bad\xff\xfe\n[Rule]\n\n   \n# DOMAIN,h.com,DIRECT\nDOMAIN,b\xc3\xbc" "cher.de,DIRECT\n"
        "DOMAIN,b.de,DIRECT # \xe6\xb3\xa8\xe9\x87\x8a\nDOMAIN,x\xff.de,DIRECT\nDOMAIN,c.de,DIRECT\n"},
       {{dn("b\xc3\xbc" "cher.de"), kNone}, {dn("b.de"), kNone}, {dn("h.com"), kNone},
        {dn("c.de"), kDirect}}},
      {"Unicode blanks around an ASCII rule are trimmed",
       {"[Rule]\n\xc2\xa0" "DOMAIN,a.com,REJECT\xe3\x80\x80\n"},
       {{dn("a.com"), kReject}}},
      {"CRLF line ends and a missing final line feed",
       {"[Rule]\r\nDOMAIN,a.com,DIRECT\r\nDOMAIN,b.com,REJECT"},
       {{dn("a.com"), kDirect}, {dn("b.com"), kReject}}},
      {"fields after the policy are ignored",
       {"[Rule]\nDOMAIN,a.b,DIRECT,anything\nDOMAIN-SUFFIX,c.d,REJECT,,x\n"},
       {{dn("a.b"), kDirect}, {dn("x.c.d"), kReject}}},
      {"blanks: before the type's comma refuse, around policy and names are trimmed",
       {"[Rule]\nDOMAIN ,a.com,DIRECT\nDOMAIN,b.com,direct\nDOMAIN,c.com,  DIRECT \n"
        "DOMAIN,  .d.com. ,REJECT\nDOMAIN-SUFFIX, e.com ,REJECT\n"},
       {{dn("a.com"), kNone}, {dn("b.com"), kNone}, {dn("c.com"), kDirect},
        {dn("d.com"), kReject}, {dn("x.e.com"), kReject}}},
      {"blanks around a keyword are part of it",
       {"[Rule]\nDOMAIN-KEYWORD, foo ,REJECT\n"},
       {{dn("afoob.com"), kNone}, {dn("a foo b"), kReject}}},
      {"names keep the first rule, across files too",
       {"[Rule]\nDOMAIN,a.com,DIRECT\nDOMAIN-SUFFIX,s.com,DIRECT\n",
        "[Rule]\nDOMAIN,.a.com.,PROXY\nDOMAIN-SUFFIX,s.com,REJECT\nDOMAIN,b.com,REJECT\n"},
       {{dn("a.com"), kDirect}, {dn("x.s.com"), kDirect}, {dn("b.com"), kReject}}},
      {"an identical network takes the last rule, across files too",
       {"[Rule]\nIP-CIDR,10.0.0.0/8,DIRECT\nIP-CIDR,2001:db8::/32,DIRECT\n",
        "[Rule]\nIP-CIDR,10.0.0.0/8,REJECT\nIP-CIDR,2001:0db8::/32,PROXY\n"},
       {{ip("10.9.9.9"), kReject}, {ip("2001:db8::1"), kProxy}}},
      {"overlapping networks: lower written address, then shorter prefix, wins",
       {"[Rule]\nIP-CIDR,10.1.0.0/16,REJECT\nIP-CIDR,10.0.0.0/8,DIRECT\n"
        "IP-CIDR,2001:db8:1::/48,REJECT\nIP-CIDR,2001:db8::/32,PROXY\n"},
       {{ip("10.1.2.3"), kDirect}, {ip("10.200.0.1"), kDirect}, {ip("11.0.0.1"), kNone},
        {ip("2001:db8:1::5"), kProxy}, {ip("2001:db9::1"), kNone}}},
      {"networks written with host bits sort by the written address",
       {"[Rule]\nIP-CIDR,10.1.2.5/8,DIRECT\nIP-CIDR,10.0.0.0/16,REJECT\n"
        "IP-CIDR,192.168.0.5/24,REJECT\nIP-CIDR,192.168.0.0/24,DIRECT\n"},
       {{ip("10.0.7.7"), kReject}, {ip("10.3.0.0"), kDirect}, {ip("10.1.2.4"), kDirect},
        {ip("192.168.0.1"), kDirect}, {ip("192.168.0.200"), kDirect}}},
      {"IPv4-mapped IPv6 targets use the IPv6 list only",
       {"[Rule]\nIP-CIDR,10.0.0.0/8,REJECT\nIP-CIDR,::ffff:0:0/96,DIRECT\n"},
       {{ip("::ffff:10.1.2.3"), kDirect}, {ip("10.1.2.3"), kReject}}},
      {"malformed networks are refused",
       {"[Rule]\nIP-CIDR,10.0.0.1,DIRECT\nIP-CIDR, 10.0.0.0/8,DIRECT\nIP-CIDR,11.0.0.0/8 ,DIRECT\n"
        "IP-CIDR,12.0.0.0/33,DIRECT\nIP-CIDR,13.0.0/8,DIRECT\nIP-CIDR,14.0.0.0/8/8,DIRECT\n"
        "IP-CIDR,::1/129,DIRECT\nIP-CIDR,fe80::1%1/64,DIRECT\nIP-CIDR,0.0.0.0/0x,DIRECT\n"},
       {{ip("10.0.0.1"), kNone}, {ip("11.0.0.1"), kNone}, {ip("12.0.0.1"), kNone},
        {ip("13.0.0.1"), kNone}, {ip("14.0.0.1"), kNone}, {ip("::1"), kNone},
        {ip("fe80::1"), kNone}}},
      {"prefix 0 covers its whole family",
       {"[Rule]\nIP-CIDR,0.0.0.0/0,PROXY\nIP-CIDR,10.0.0.0/8,REJECT\n"},
       {{ip("10.0.0.1"), kProxy}, {ip("255.255.255.255"), kProxy}, {ip("::1"), kNone}}},
      {"a keyword containing an existing one is dropped",
       {"[Rule]\nDOMAIN-KEYWORD,abc,DIRECT\nDOMAIN-KEYWORD,abcd,REJECT\n"},
       {{dn("xabcdx"), kDirect}, {dn("abd"), kNone}}},
      {"existing keywords containing the new one give way, policies too",
       {"[Rule]\nDOMAIN-KEYWORD,abcd,REJECT\nDOMAIN-KEYWORD,xabc,REJECT\nDOMAIN-KEYWORD,abc,DIRECT\n"},
       {{dn("xabcd"), kDirect}, {dn("abcq"), kDirect}}},
      {"an equal keyword keeps the first",
       {"[Rule]\nDOMAIN-KEYWORD,abc,DIRECT\n", "[Rule]\nDOMAIN-KEYWORD,abc,REJECT\n"},
       {{dn("abc.com"), kDirect}}},
      {"the empty keyword matches every name and absorbs every keyword",
       {"[Rule]\nDOMAIN-KEYWORD,foo,REJECT\nDOMAIN-KEYWORD,,PROXY\nDOMAIN-KEYWORD,bar,DIRECT\n"},
       {{dn("foo.com"), kProxy}, {dn("bar.com"), kProxy}, {dn(""), kProxy},
        {ip("1.2.3.4"), kNone}}},
      {"keywords are tried in ascending byte order, on the untrimmed name",
       {"[Rule]\nDOMAIN-KEYWORD,zz,REJECT\nDOMAIN-KEYWORD,aa,DIRECT\nDOMAIN-KEYWORD,.q,PROXY\n"},
       {{dn("zzaa.com"), kDirect}, {dn("zz.com"), kReject}, {dn("x.q"), kProxy}}},
      {"FINAL forms change nothing",
       {"[Rule]\nFINAL,REJECT\nFINAL, DIRECT \nFINAL,x,PROXY\nFINAL ,PROXY\n"},
       {{dn("a.com"), kNone}, {ip("1.1.1.1"), kNone}, {dn("x"), kNone}}},
      {"domain rules are case-sensitive; a trailing dot is ignored",
       {"[Rule]\nDOMAIN,a.b,DIRECT\nDOMAIN-SUFFIX,c.d,REJECT\n"},
       {{dn("A.B"), kNone}, {dn("a.b."), kDirect}, {dn(" a.b "), kDirect},
        {dn("x.c.d."), kReject}, {dn("X.C.D"), kNone}, {dn("xc.d"), kNone}}},
      {"the longest listed suffix wins",
       {"[Rule]\nDOMAIN-SUFFIX,b.c,DIRECT\nDOMAIN-SUFFIX,a.b.c,REJECT\nDOMAIN-SUFFIX,c,PROXY\n"},
       {{dn("x.a.b.c"), kReject}, {dn("y.b.c"), kDirect}, {dn("b.c"), kDirect},
        {dn("xb.c"), kProxy}, {dn("."), kNone}}},
      {"matcher order: exact name, then suffix, then keyword",
       {"[Rule]\nDOMAIN-KEYWORD,a,PROXY\nDOMAIN-SUFFIX,a.com,DIRECT\nDOMAIN,a.com,REJECT\n"},
       {{dn("a.com"), kReject}, {dn("x.a.com"), kDirect}, {dn("bab"), kProxy},
        {dn("zzz"), kNone}}},
      {"GEOIP, IP-ASN and RULE-SET lines without a database are refused",
       {"[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,4134,DIRECT\nRULE-SET,x,DIRECT\nDOMAIN,a.com,DIRECT\n"},
       {{dn("a.com"), kDirect}, {ip("1.0.1.1"), kNone}}},
  };
  return cases;
}

TEST(AccessControlLoader, RuleFileTable) {
  for (const auto& c : file_cases()) {
    SCOPED_TRACE(c.name);
    AccessControlLoader loader;
    for (const auto& text : c.files) loader.load_rule_text(text);
    EXPECT_FALSE(loader.geoip().has_value());
    // build() can only be called on an rvalue and moves the name maps and the GeoIP builder out,
    // so anything to be checked on the loader has to be checked before this line.
    const AccessControl acl = std::move(loader).build();
    EXPECT_EQ(acl.geoip(), nullptr);
    for (const auto& q : c.queries) {
      EXPECT_EQ(show(acl.match_rules(q.target)), show(q.want)) << q.target;
    }
  }
}

// One loader fed line by line: each line is accepted or refused with its
// reason, in order, so later lines see what earlier ones added.
TEST(AccessControlLoader, RefusalReasons) {
  struct Step {
    // Goes straight to add_rule_line, past the trimming and skipping done by LineFeed, so it must
    // already be trimmed, non-blank ASCII.
    const char* line;
    const char* reason;  // "" when accepted
  };
  // The order matters: " .a.com." is refused as repeated only because "a.com" was accepted just
  // before, and the message shows the trimmed name with the refused policy. The policy is checked
  // before the type, and its message quotes the field untrimmed, hence the blank in ": direct".
  // "FINAL,x,PROXY" has three fields, so it takes the ordinary rule path, where FINAL is not a
  // type.
  const Step steps[] = {
      {"DOMAIN", "not match rule style:DOMAIN"},
      {"FINAL,PROXY", ""},
      {"FINAL , PROXY", "not match rule style  :FINAL "},
      {"FINAL,proxy", "not support policy for:proxy"},
      {"FINAL,x,PROXY", "not support rule type :FINAL"},
      {"DOMAIN,a.com, direct", "not support policy for: direct"},
      {"DOMAIN,a.com,", "not support policy for:"},
      {"DOMAIN ,a.com,DIRECT", "not support rule type :DOMAIN "},
      {"domain,a.com,DIRECT", "not support rule type :domain"},
      {"DOMAIN,a.com,DIRECT", ""},
      {"DOMAIN, .a.com.,PROXY", "[ACL] add domain rule ,igore rule DOMAIN,a.com,Proxy, repeated"},
      {"DOMAIN-SUFFIX,s.com,REJECT", ""},
      {"DOMAIN-SUFFIX,s.com.,DIRECT",
       "[ACL] add domain suffix rule ,igore rule s.com,Direct, repeated"},
      {"DOMAIN-KEYWORD,abc,DIRECT", ""},
      {"DOMAIN-KEYWORD,xabcx,PROXY",
       "[ACL] add domain key rule . rule key word xabcx is sub key for exist rule abc, igore "
       "this rule"},
      {"IP-CIDR,10.0.0.1,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:10.0.0.1"},
      {"IP-CIDR,10.0.0.0/8,DIRECT", ""},
      {"IP-CIDR,2001:db8::/32,DIRECT", ""},
      {"GEOIP,CN,DIRECT", "found geoip rule ,but not found geoip database"},
      {"IP-ASN,4134,DIRECT", "found ip asn rule ,but not found geoip database"},
      {"RULE-SET,https://x/y,DIRECT", "found RULE_SET rule ,not support current!"},
  };
  AccessControlLoader loader;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    auto r = loader.add_rule_line(s.line);
    // error() is read only for a refused line; an accepted one becomes the empty string that the
    // table uses for success.
    EXPECT_EQ(r ? std::string() : r.error(), s.reason);
  }
  // One entry per table shows that refused lines left nothing behind, and neither did the accepted
  // "FINAL,PROXY".
  EXPECT_EQ(loader.domains().size(), 1u);
  EXPECT_EQ(loader.suffixes().size(), 1u);
  EXPECT_EQ(loader.keywords().size(), 1u);
  EXPECT_EQ(loader.v4_nets().size(), 1u);
  EXPECT_EQ(loader.v6_nets().size(), 1u);
}

// With a database configured, the value's form picks the table and the last
// rule for a key wins; a missing database file still accepts the rules.
TEST(AccessControlLoader, GeoIpRuleTables) {
  // The path need not exist yet: the builder only collects rules here, and opening is left to
  // build().
  AccessControlLoader loader(GeoIpMatcherBuilder(std::filesystem::path("/nonexistent/geo.mmdb")));
  // "GEOIP,4134" lands among the AS numbers and "IP-ASN,us" among the countries. 4294967295 is the
  // largest 32-bit value and still counts as a number, while 4294967296 does not fit and becomes a
  // country key. "CN" is stored as "cn", so the later "cn" line replaces DIRECT with REJECT; " cn"
  // keeps its blank and is a separate key.
  loader.load_rule_text(
      "[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,us,REJECT\nGEOIP,4134,PROXY\nIP-ASN,+15169,DIRECT\n"
      "IP-ASN,4294967295,PROXY\nIP-ASN,4294967296,DIRECT\nGEOIP, cn,DIRECT\nGEOIP,+,PROXY\n"
      "GEOIP,cn,REJECT\nGEOIP,,PROXY\n");
  ASSERT_TRUE(loader.geoip().has_value());
  // Refers into the loader's own builder, so it must be used before build() moves that builder
  // away.
  const auto& countries = loader.geoip()->countries();
  const GeoIpMatcherBuilder::CountryMap want_countries = {
      {"cn", AclPolicy::Reject}, {"us", AclPolicy::Reject}, {"4294967296", AclPolicy::Direct},
      {" cn", AclPolicy::Direct}, {"+", AclPolicy::Proxy},   {"", AclPolicy::Proxy}};
  EXPECT_EQ(countries, want_countries);
  const GeoIpMatcherBuilder::AsnMap want_asns = {
      {4134, AclPolicy::Proxy}, {15169, AclPolicy::Direct}, {4294967295u, AclPolicy::Proxy}};
  EXPECT_EQ(loader.geoip()->asns(), want_asns);

  const AccessControl acl = std::move(loader).build();
  // The database could not be opened, so the collected country and AS number rules have no
  // matcher, and an address that no network covers gets no policy.
  EXPECT_EQ(acl.geoip(), nullptr);
  EXPECT_EQ(acl.match_rules(ip("1.0.1.1")), kNone);
}

// The file reader must give the same rules as the in-memory text, whatever
// the 8 KiB buffer boundaries cut, and a stream reader must too.
TEST(AccessControlLoader, FileStreamAndTextAgree) {
  std::string text = "# header\n[Rule]\r\n";
  // The DOMAIN lines alone take at least 29 bytes each, 87,000 bytes in all, so the text spans
  // more than ten 8192-byte reads, and LineFeed has to join lines cut between two chunks.
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    text += "DOMAIN,host" + n + ".example,DIRECT\r\n";
    text += "DOMAIN-SUFFIX,s" + n + ".example," + (i % 2 ? "PROXY" : "REJECT") + "\n";
    text += "IP-CIDR,10." + std::to_string(i % 256) + "." + std::to_string(i / 256) + ".0/24,DIRECT\n";
    // The closing 'x' keeps the keywords independent. Without it "kw100" would be contained in
    // "kw1000", and add_keyword would drop the later one; "kw100x" is not part of "kw1000x".
    if (i % 100 == 0) text += "DOMAIN-KEYWORD,kw" + n + "x,REJECT\n";
  }
  text += "DOMAIN,last.example,REJECT";  // no final line feed
  TempDir dir;
  const auto path = dir.write("default.conf", text);

  AccessControlLoader from_text, from_stream, from_file;
  from_text.load_rule_text(text);
  std::istringstream in(text);
  from_stream.load_rule(in);
  ASSERT_TRUE(from_file.load_rule_file(path));

  // 3000 generated names plus last.example. Checking the reference loader first rules out three
  // loaders that agree merely because all are empty.
  EXPECT_EQ(from_text.domains().size(), 3001u);
  EXPECT_EQ(from_text.domains().at("last.example"), AclPolicy::Reject);
  for (const auto* other : {&from_stream, &from_file}) {
    EXPECT_EQ(other->domains(), from_text.domains());
    EXPECT_EQ(other->suffixes(), from_text.suffixes());
    EXPECT_EQ(other->keywords(), from_text.keywords());
    EXPECT_EQ(other->v4_nets(), from_text.v4_nets());
  }
}

TEST(AccessControlLoader, FileErrors) {
  TempDir dir;
  AccessControlLoader loader;
  // Cannot be opened: the caller decides (skip, or fail set-up for the main file).
  auto missing = loader.load_rule_file(dir.path() / "missing.conf");
  // Has to be an ASSERT, since error() on the next line is meaningful only after a failure.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // A directory opens but cannot be read: the file ends there, without a loop.
  std::filesystem::create_directory(dir.path() / "adir");
  // Opening succeeds and the first read fails, which ends the loop as an end of file would; the
  // result is success with no rules added.
  EXPECT_TRUE(loader.load_rule_file(dir.path() / "adir"));

  // An over-long line is skipped and the next line still loads.
  std::string text = "[Rule]\nDOMAIN,";
  // The whole line comes to 65,560 characters against a limit of 65,536. Once over the limit,
  // LineFeed drops what it holds and ignores the rest up to the line feed, so the tail ",DIRECT"
  // is not taken for a line of its own.
  text.append(AccessControlLoader::kMaxLineLength + 10, 'a');
  text += ",DIRECT\nDOMAIN,b.com,DIRECT\n";
  ASSERT_TRUE(loader.load_rule_file(dir.write("long.conf", text)));
  // The loader is shared by all the steps of this test, so a count of one also confirms that the
  // missing file and the directory added nothing.
  EXPECT_EQ(loader.domains().size(), 1u);
  EXPECT_TRUE(loader.domains().contains("b.com"));
}

TEST(RuleFilePath, OnlyPlainNamesAreJoined) {
  const std::filesystem::path folder = "/data/app/acl";
  struct Case {
    // A std::string rather than a C string, because one name has a NUL byte inside it.
    std::string name;
    const char* want;  // nullptr: refused
  };
  // Dots are refused only when they make up exactly "." or ".."; "..." and "..conf" are ordinary
  // names. The last entry passes its length, 13, explicitly: 'x', the NUL and the 11 characters of
  // "/etc/passwd". Without it the string would end at the NUL and be the acceptable name "x".
  const Case cases[] = {
      {"default.conf", "/data/app/acl/default.conf"},
      {"acl_manual.conf", "/data/app/acl/acl_manual.conf"},
      {"...", "/data/app/acl/..."},
      {"..conf", "/data/app/acl/..conf"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"../../etc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"module/x.conf", nullptr},
      {"..\\x", nullptr},
      {"a\\b", nullptr},
      {std::string("x\0/etc/passwd", 13), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rule_file_path(folder, c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->string(), c.want);
    }
  }
}

// "a.com" fits all three kinds of rule and takes PROXY from the exact name; "x.a.com" fits the
// suffix and the keyword "a" and takes REJECT from the suffix. "c.org" is not under b.org, so only
// the keyword "org" answers. The two keywords do not contain each other, so both stay in the set.
TEST(AccessControl, CheckDomainPolicyPrefersExactThenSuffixThenKeyword) {
  AccessControlLoader loader;
  loader.load_rule_text(
      "[Rule]\nDOMAIN,a.com,PROXY\nDOMAIN-SUFFIX,a.com,REJECT\nDOMAIN-KEYWORD,a,DIRECT\n"
      "DOMAIN-SUFFIX,b.org,DIRECT\nDOMAIN-KEYWORD,org,REJECT\n");
  const AccessControl acl = std::move(loader).build();
  struct Case {
    const char* name;
    P want;
  } cases[] = {
      {"a.com", kProxy}, {"a.com.", kProxy},   {"x.a.com", kReject}, {"bab", kDirect},
      {"x.b.org", kDirect}, {"c.org", kReject}, {"zzz", kNone},      {"", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(acl.acl_check_domain_policy(c.name)), show(c.want)) << c.name;
  }
}

TEST(AccessControl, WhiteHostsMatchHostAndPortExactly) {
  {
    AccessControlLoader loader;
    loader.load_rule_text("[Rule]\nDOMAIN,a.com,REJECT\n");
    const AccessControl acl = std::move(loader).build();
    EXPECT_EQ(acl.white_hosts(), nullptr);
  }
  AccessControlLoader loader;
  // The port is part of each entry, so a host listed with one port says nothing about its other
  // ports.
  std::unordered_set<Address> hosts = {dn("a.com", 443), ip("1.2.3.4", 80), ip("::1", 8080)};
  const AccessControl acl = std::move(loader).build(std::move(hosts));
  ASSERT_NE(acl.white_hosts(), nullptr);
  const WhiteHostMatcher& white = *acl.white_hosts();
  // A listed target answers DIRECT and everything else gives no answer. Names are compared
  // case-sensitively. The last target has the bytes of ::1 and port 8080 like a listed one, but
  // its final argument of 3 makes it a different address.
  struct Case {
    Address target;
    P want;
  } cases[] = {
      {dn("a.com", 443), kDirect}, {dn("a.com", 80), kNone},  {dn("A.com", 443), kNone},
      {ip("1.2.3.4", 80), kDirect}, {ip("1.2.3.4", 81), kNone}, {ip("::1", 8080), kDirect},
      {Address(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080, 0, 3)),
       kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(show(white.apply(c.target)), show(c.want)) << c.target;
  // The rules never consult the white hosts.
  EXPECT_EQ(acl.match_rules(dn("a.com", 443)), kNone);

  // A default-constructed matcher has no hosts and so answers nothing.
  EXPECT_EQ(WhiteHostMatcher().apply(dn("a.com", 443)), kNone);
}

}  // namespace
}  // namespace zorvik::acl
