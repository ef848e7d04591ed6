// The user's rule file: what typed input becomes, and adds and removes
// reaching the file and the host.
#include "ui/src/manual_rules.hpp"

#include "ui/src/app_files.hpp"
#include "ui/src/test_support.hpp"

#include <QFile>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::run;
using testing::TestContext;

TEST(ManualRulesTest, TypedInputBecomesARuleLine) {
  struct Case {
    QString input;
    std::optional<QString> line;  // with policy PROXY
  };
  const Case cases[] = {
      {"https://user:pw@www.example.com:8443/path?q=1", "DOMAIN-SUFFIX,www.example.com,PROXY"},
      {"  example.org  ", "DOMAIN-SUFFIX,example.org,PROXY"},
      {"10.0.0.1", "IP-CIDR,10.0.0.1/32,PROXY"},
      {"10.0.0.0/8", "IP-CIDR,10.0.0.0/8,PROXY"},
      {"10.0.0.0/33", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"2001:db8::1", "IP-CIDR,2001:db8::1/128,PROXY"},
      {"2001:db8::/32", "IP-CIDR,2001:db8::/32,PROXY"},
      {"fe80::1%eth0", "IP-CIDR,fe80::1%eth0/128,PROXY"},
      {"1::2::3", std::nullopt},
      {"localhost", std::nullopt},
      {"-bad.example.com", std::nullopt},
      {"HTTP://example.com", std::nullopt},
      // Nothing typed may add a line or a field to the file.
      {"example.com\nDOMAIN-SUFFIX,evil.com,DIRECT", std::nullopt},
      {"example.com\n", "DOMAIN-SUFFIX,example.com,PROXY"},  // trimmed first
      {"fe80::1%a,REJECT", std::nullopt},
      {"fe80::1%eth0\nIP-CIDR", std::nullopt},
      {"fe80::1%averyveryverylongzone", std::nullopt},
      {"a.example.com,DIRECT", std::nullopt},
      {QString(600, 'a') + ".com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruleLineOf(c.input, "PROXY"), c.line) << c.input.toStdString();
  }
  EXPECT_EQ(ruleLineOf("example.com", "REJECT"), "DOMAIN-SUFFIX,example.com,REJECT");
  EXPECT_EQ(ruleLineOf("example.com", "ALLOW"), std::nullopt);
  EXPECT_EQ(ruleDomainOf("example.com\n"), std::nullopt);
  EXPECT_FALSE(isIPv6Address("fe80::1%eth0\n"));
}

struct RuleFile : TestContext {
  RuleFile() {
    path = *manualRulePath(ctx);
  }
  void write(const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QByteArray read() {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  QString path;
};

TEST(ManualRulesTest, AddAndRemoveReachTheFileAndTheHost) {
  RuleFile f;
  f.write("[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nDOMAIN-SUFFIX,a.example.com,DIRECT");
  EXPECT_EQ(loadManualRules(f.ctx),
            QStringList({"DOMAIN-SUFFIX,example.com,PROXY", "DOMAIN-SUFFIX,a.example.com,DIRECT"}));
  // No final line break: the new rule still gets a line of its own.
  EXPECT_EQ(run(appendManualRule(f.ctx, "IP-CIDR,10.0.0.0/8,REJECT")), true);
  EXPECT_EQ(f.read(), "[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nDOMAIN-SUFFIX,a.example.com,DIRECT\n"
                      "IP-CIDR,10.0.0.0/8,REJECT");
  EXPECT_EQ(f.bridge.count("mark_acl_manual"), 1);
  // Only the exact value goes; a longer name that contains it stays.
  EXPECT_EQ(run(removeManualRule(f.ctx, "example.com")), true);
  EXPECT_EQ(f.read(), "[Rule]\nDOMAIN-SUFFIX,a.example.com,DIRECT\nIP-CIDR,10.0.0.0/8,REJECT");
  EXPECT_EQ(f.bridge.count("mark_acl_manual"), 2);
}

TEST(ManualRulesTest, FailuresLeaveTheFileAndSayFalse) {
  RuleFile f;
  // A missing file: nothing listed, nothing added or removed.
  EXPECT_TRUE(loadManualRules(f.ctx).isEmpty());
  EXPECT_EQ(run(appendManualRule(f.ctx, "DOMAIN-SUFFIX,example.com,PROXY")), false);
  EXPECT_EQ(run(removeManualRule(f.ctx, "example.com")), false);
  EXPECT_EQ(f.bridge.count("mark_acl_manual"), 0);
  f.write("[Rule]");
  // A line that is not one well-formed rule never reaches the file.
  for (const char* bad : {"DOMAIN-SUFFIX,a.com,PROXY\nFINAL,DIRECT", "DOMAIN-SUFFIX,a.com,b.com,PROXY",
                          "DOMAIN,a.com,PROXY", "IP-CIDR,1.2.3.4,PROXY"}) {
    EXPECT_EQ(run(appendManualRule(f.ctx, bad)), false) << bad;
  }
  EXPECT_EQ(f.read(), "[Rule]");
  // The host not answering the mark counts as a failure, after the write.
  f.bridge.answer = QVariant();
  TestContext none;
  none.ctx.bridge = nullptr;
  QFile::copy(f.path, *manualRulePath(none.ctx));
  EXPECT_EQ(run(appendManualRule(none.ctx, "DOMAIN-SUFFIX,a.com,PROXY")), false);
  EXPECT_EQ(loadManualRules(none.ctx), QStringList({"DOMAIN-SUFFIX,a.com,PROXY"}));
}

}  // namespace
}  // namespace zorvik::app
