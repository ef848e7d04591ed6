#include "ui/src/input_rules.hpp"

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

TEST(InputRulesTest, Patterns) {
  EXPECT_TRUE(isValidEmail("a.b-c@mail.example.com"));
  EXPECT_FALSE(isValidEmail("no-at.example.com"));
  EXPECT_FALSE(isValidEmail("a@b"));
  EXPECT_TRUE(isValidPassword("abc123"));
  EXPECT_FALSE(isValidPassword("abc12"));
  EXPECT_FALSE(isValidPassword("abc123abc1234"));
  EXPECT_FALSE(isValidPassword("abc 123"));
  EXPECT_TRUE(isValidInviteCode("INVITE1001"));
  EXPECT_FALSE(isValidInviteCode("ab-123"));
  EXPECT_TRUE(isValidRuleDomain("example.com"));
  EXPECT_TRUE(isValidRuleDomain("a-b.example.co"));
  EXPECT_FALSE(isValidRuleDomain("-a.example.com"));
  EXPECT_FALSE(isValidRuleDomain("10.0.0.1"));
}

// A line break anywhere fails every check, a final one included.
TEST(InputRulesTest, LineBreaksFail) {
  struct Case {
    bool (*check)(const QString&);
    QString valid;
  };
  const Case cases[] = {
      {isValidEmail, "a.b-c@mail.example.com"},
      {isValidRuleDomain, "mail.example.com"},
      {isValidPassword, "abc123"},
      {isValidInviteCode, "INVITE1001"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.check(c.valid)) << c.valid.toStdString();
    const qsizetype mid = c.valid.size() / 2;
    for (const QString& text : {c.valid + "\n", c.valid + "\r\n", c.valid.left(mid) + "\n" + c.valid.mid(mid),
                                "\n" + c.valid}) {
      EXPECT_FALSE(c.check(text)) << text.toStdString();
    }
  }
}

// Texts far beyond any real input, built to make a backtracking matcher
// work hard, end quickly with "no".
TEST(InputRulesTest, LongAndHostileInputIsRefused) {
  const QString long_word(100000, QLatin1Char('a'));
  EXPECT_FALSE(isValidEmail(long_word + "@example.com"));
  EXPECT_FALSE(isValidRuleDomain(long_word + ".com"));
  EXPECT_FALSE(isValidPassword(long_word));
  // Within the cap, the nested repetition of the e-mail pattern meets a
  // text that almost matches.
  QString hostile;
  for (int i = 0; i < 60; ++i) hostile += "a-.";
  EXPECT_FALSE(isValidEmail(hostile + "@"));
  EXPECT_FALSE(isValidEmail(QString(250, QLatin1Char('a')) + "@!"));
  EXPECT_FALSE(isValidEmail(""));
}

}  // namespace
}  // namespace zorvik::app
