// The pages' decisions: versions and the update check, run time, colours,
// flags and the plan checks.
#include "ui/src/page_logic.hpp"

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

TEST(PageLogicTest, CompareVersion) {
  struct Case { const char* a; const char* b; int r; };
  // The rows cover a missing part, a numeric rather than textual order, a part that is no number,
  // an empty text, and a first part that decides although the other version is longer.
  const Case cases[] = {{"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"2.0.1", "2.0.3", -1},
                        {"1.a.3", "1.0.3", 0}, {"", "0", 0},      {"3", "2.9.9", 1}};
  // EXPECT lets the remaining rows run after a failure; the streamed texts tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(compareVersion(c.a, c.b), c.r) << c.a << " " << c.b;
}

TEST(PageLogicTest, UpdateDialog) {
  struct Case {
    const char* name; const char* current; const char* newest; const char* oldest;
    std::optional<QString> skipped; UpdateDialog dialog;
  };
  // "too old" sets the oldest version above the newest to show that Required does not depend on
  // the newest. The two skip rows sit on either side of the rule: the skipped version equals the
  // newest, then lies below it.
  const Case cases[] = {
      {"newer", "2.0.1", "2.0.3", "2.0.0", std::nullopt, UpdateDialog::NewVersion},
      {"too old", "2.0.1", "2.0.3", "2.1", std::nullopt, UpdateDialog::Required},
      {"skipped", "2.0.1", "2.0.3", "", QString("2.0.3"), UpdateDialog::None},
      {"skipped older", "2.0.1", "2.0.4", "", QString("2.0.3"), UpdateDialog::NewVersion},
      {"same", "2.0.0", "2.0", "", std::nullopt, UpdateDialog::None},
      {"required ignores skip", "1.0", "2.0", "1.5", QString("2.0"), UpdateDialog::Required},
      {"empty texts", "1.0", "", "", std::nullopt, UpdateDialog::None},
  };
  for (const auto& c : cases) EXPECT_EQ(updateDialogFor(c.current, c.newest, c.oldest, c.skipped), c.dialog) << c.name;
}

TEST(PageLogicTest, RunTimeAndColours) {
  EXPECT_EQ(formatRunTime(59), "00:00:59");
  EXPECT_EQ(formatRunTime(86400), "1-00:00:00");
  // 90061 is 86400 + 3600 + 60 + 1, so each field must show exactly one.
  EXPECT_EQ(formatRunTime(90061), "1-01:01:01");
  EXPECT_EQ(formatRunTime(3600 * 23 + 61), "23:01:01");
  // Colours are compared with each other, not with literals, so the limits at 350 and 1000 are
  // pinned while the palette may change.
  EXPECT_EQ(latencyColour(350), latencyColour(0));
  EXPECT_NE(latencyColour(351), latencyColour(350));
  EXPECT_EQ(latencyColour(1000), latencyColour(351));
  EXPECT_NE(latencyColour(1001), latencyColour(1000));
  // Ties the two functions together: red, yellow and green must be the same values in both, so a
  // palette change has to be made in both.
  EXPECT_EQ(remainColour(6), latencyColour(1001));
  EXPECT_EQ(remainColour(7), latencyColour(351));
  EXPECT_EQ(remainColour(13), latencyColour(351));
  EXPECT_EQ(remainColour(14), latencyColour(1));
}

TEST(PageLogicTest, FeatureTagColour) {
  struct Case { const char* text; const char* colour; };
  // "ipv6 udp" passes two tests and must take the earlier one's colour, so reordering the tests in
  // featureTagColour breaks this row. "IPV6" falls to the grey default because case counts.
  const Case cases[] = {{"ipv6 udp", "#49F2AE"}, {"隧道", "#85B5E9"},   {"tunnel", "#85B5E9"},
                        {"ChatGPT", "#36844F"},  {"netflix", "#DFF3B1"}, {"steam", "#F07683"},
                        {"中国移动", "#F1E584"}, {"联通", "#B7ED87"},    {"电信", "#A8A58B"},
                        {"IPV6", "#9E9E9E"},     {"", "#9E9E9E"}};
  for (const auto& c : cases) EXPECT_EQ(featureTagColour(QString::fromUtf8(c.text)), c.colour) << c.text;
}

TEST(PageLogicTest, FlagAsset) {
  EXPECT_EQ(countryFlagAsset("jp"), "assets/images/country/jp.png");
  EXPECT_EQ(countryFlagAsset("uk"), "assets/images/country/uk.png");
  // Near misses: "gb" is not in the list although "uk" is, and "JP" differs from a listed code
  // only in case.
  for (const char* none : {"gb", "", "JP", "xx"}) {
    EXPECT_EQ(countryFlagAsset(none), "assets/images/country/default.png") << none;
  }
}

TEST(PageLogicTest, PlanChecks) {
  // pflow stays 0, so the flow argument alone is the account's traffic.
  const auto account = [](qint64 role, qint64 flow, qint64 time) {
    UserAccount a;
    a.role = role;
    a.flow = flow;
    a.pflow = 0;
    a.time = time;
    return std::optional<UserAccount>(a);
  };
  struct Case { const char* name; std::optional<UserAccount> a; PlanDialog d; };
  // "4 no traffic" lacks days as well, which pins the order of the two tests. "2 no traffic" uses
  // -3 to show that a negative balance counts as none.
  const Case cases[] = {
      {"5 ok", account(5, 10, 1), PlanDialog::None},
      {"5 no days", account(5, 10, 0), PlanDialog::InviteOrBuy},
      {"5 no traffic", account(5, 0, 9), PlanDialog::InviteOrBuy},
      {"4 no days", account(4, 10, 0), PlanDialog::VipExpired},
      {"4 no traffic", account(4, 0, 0), PlanDialog::VipTraffic},
      {"3 no traffic", account(3, 0, 5), PlanDialog::MonthlyPackage},
      {"3 no days", account(3, 5, 0), PlanDialog::VipExpired},
      {"2 no days", account(2, 5, 0), PlanDialog::None},
      {"2 no traffic", account(2, -3, 5), PlanDialog::MonthlyPackage},
      {"1", account(1, 0, 0), PlanDialog::None},
      {"none", std::nullopt, PlanDialog::None},
  };
  for (const auto& c : cases) EXPECT_EQ(checkSharedLinePlan(c.a), c.d) << c.name;
  // One line is changed step by step, and values not set again carry over: the last check still
  // has status 1 from the step before.
  SpecialLine l;
  l.remain = 1;
  l.status = 0;
  EXPECT_EQ(checkDedicatedLine(l), PlanDialog::Repair);
  l.remain = 0;
  l.status = 1;
  EXPECT_EQ(checkDedicatedLine(l), PlanDialog::DedicatedExpired);
  l.remain = 3;
  EXPECT_EQ(checkDedicatedLine(l), PlanDialog::None);
}

}  // namespace
}  // namespace zorvik::app
