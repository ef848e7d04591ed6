/*
 * Works out what the pages show from plain values alone; apart from the flag set, built once,
 * nothing is kept between calls, so they need no order. The update check rests on compareVersion,
 * which reads each dotted part through versionPart. The plan checks turn an account or a dedicated
 * line into a PlanDialog, and nameOf turns that into the text the pages know.
 */
#include "ui/src/page_logic.hpp"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace zorvik::app {

namespace {

// The digit test comes first because toLongLong alone would also take a sign: "+5" and "-5" both
// count as 0 here, so a part is never negative.
qint64 versionPart(const QStringList& parts, qsizetype i) {
  if (i >= parts.size()) return 0;
  const QString& p = parts[i];
  if (p.isEmpty()) return 0;
  for (QChar c : p) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
  }
  bool ok = false;
  const qint64 v = p.toLongLong(&ok);
  // The conversion fails only on overflow by now, so a part too large for qint64 counts as 0, not
  // as the highest value.
  return ok ? v : 0;
}

QString twoDigits(qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

int compareVersion(const QString& a, const QString& b) {
  const QStringList pa = a.split(QLatin1Char('.'));
  const QStringList pb = b.split(QLatin1Char('.'));
  const qsizetype n = std::max(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    const qint64 x = versionPart(pa, i);
    const qint64 y = versionPart(pb, i);
    // The first differing part decides: for 1.10 and 1.9 the parts 1 and 1 tie, then 10 against 9
    // gives 1.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

UpdateDialog updateDialogFor(const QString& current, const QString& newest, const QString& oldest,
                             const std::optional<QString>& skipped) {
  const bool forced = !oldest.isEmpty() && compareVersion(current, oldest) < 0;
  const bool newer = !newest.isEmpty() && compareVersion(current, newest) < 0;
  // Comes before the other tests, so neither a skipped version nor a newest below the oldest hides
  // it: 2.0.1 with oldest 2.1 and newest 2.0.3 is Required.
  if (forced) return UpdateDialog::Required;
  if (!newer) return UpdateDialog::None;
  // Skipping holds until a higher version appears: a skipped 2.0.3 silences 2.0.3, but 2.0.4 asks
  // again.
  if (skipped && compareVersion(*skipped, newest) >= 0) return UpdateDialog::None;
  return UpdateDialog::NewVersion;
}

// A negative time shows as 00:00:00. Hours are taken modulo 24 because days are written apart:
// 90061 s is one day and 3661 s, so "1-01:01:01".
QString formatRunTime(qint64 s) {
  if (s < 0) s = 0;
  const qint64 days = s / 86400;
  const QString hms = twoDigits((s / 3600) % 24) + QLatin1Char(':') + twoDigits((s % 3600) / 60) +
                      QLatin1Char(':') + twoDigits(s % 60);
  return days < 1 ? hms : QString::number(days) + QLatin1Char('-') + hms;
}

QString latencyColour(qint64 ms) {
  if (ms <= 350) return QStringLiteral("#2e9b4f");
  if (ms <= 1000) return QStringLiteral("#d9a400");
  return QStringLiteral("#d93025");
}

QString remainColour(qint64 days) {
  if (days < 7) return QStringLiteral("#d93025");
  if (days <= 13) return QStringLiteral("#d9a400");
  return QStringLiteral("#2e9b4f");
}

QString featureTagColour(const QString& f) {
  // The match is case-sensitive, which is why GPT is tested in two spellings.
  const auto has = [&f](const char* s) { return f.contains(QString::fromUtf8(s)); };
  if (has("ipv6")) return QStringLiteral("#49F2AE");
  if (has("道") || has("tunnel")) return QStringLiteral("#85B5E9");
  if (has("GPT") || has("gpt")) return QStringLiteral("#36844F");
  if (has("netflix") || has("spotify")) return QStringLiteral("#DFF3B1");
  if (has("udp") || has("game") || has("steam")) return QStringLiteral("#F07683");
  if (has("移动")) return QStringLiteral("#F1E584");
  if (has("联通")) return QStringLiteral("#B7ED87");
  if (has("电信")) return QStringLiteral("#A8A58B");
  return QStringLiteral("#9E9E9E");
}

bool hasCountryFlag(const QString& code) {
  // Filled on the first call and kept. Lookup is exact, so codes must be in lower case.
  static const QSet<QString> codes = [] {
    const char* list =
        "cn hk mo tw jp kr mn sg my th vn ph id in pk bd lk np kh la mm kz uz kg ae sa qa kw bh om "
        "il tr ir iq jo lb am az ge cy uk ie fr de nl be lu ch at it es pt dk se no fi is ee lv lt "
        "pl cz sk hu ro bg gr hr si rs ba me mk al md ua by mt ru us ca mx br ar cl co pe ve ec uy "
        "py bo cr pa gt cu do jm pr au nz za eg ng ke ma dz tn";
    QSet<QString> s;
    for (const QString& c : QString::fromLatin1(list).split(QLatin1Char(' '))) s.insert(c);
    return s;
  }();
  return codes.contains(code);
}

// Only a listed code enters the path, so other text cannot shape the file name.
QString countryFlagAsset(const QString& code) {
  return QStringLiteral("assets/images/country/") +
         (hasCountryFlag(code) ? code : QStringLiteral("default")) + QStringLiteral(".png");
}

QString nameOf(PlanDialog d) {
  switch (d) {
    case PlanDialog::None: return {};
    case PlanDialog::Repair: return QStringLiteral("repair");
    case PlanDialog::DedicatedExpired: return QStringLiteral("dedicatedExpired");
    case PlanDialog::MonthlyPackage: return QStringLiteral("monthlyPackage");
    case PlanDialog::VipExpired: return QStringLiteral("vipExpired");
    case PlanDialog::VipTraffic: return QStringLiteral("vipTraffic");
    case PlanDialog::InviteOrBuy: return QStringLiteral("inviteOrBuy");
  }
  return {};
}

// Without an account the line opens. Traffic is the sum of both flows and is tested before the
// days: role 4 with neither left gets VipTraffic, not VipExpired.
PlanDialog checkSharedLinePlan(const std::optional<UserAccount>& account) {
  if (!account) return PlanDialog::None;
  const qint64 traffic = account->flow + account->pflow;
  const qint64 days = account->time;
  switch (account->role) {
    case 5: return traffic < 1 || days < 1 ? PlanDialog::InviteOrBuy : PlanDialog::None;
    case 4:
      if (traffic < 1) return PlanDialog::VipTraffic;
      return days < 1 ? PlanDialog::VipExpired : PlanDialog::None;
    case 3:
      if (traffic < 1) return PlanDialog::MonthlyPackage;
      return days < 1 ? PlanDialog::VipExpired : PlanDialog::None;
    // Role 2 is held to traffic only; its days are not looked at.
    case 2: return traffic < 1 ? PlanDialog::MonthlyPackage : PlanDialog::None;
    default: return PlanDialog::None;
  }
}

// Expiry wins over repair: remain 0 with status 0 gives DedicatedExpired.
PlanDialog checkDedicatedLine(const SpecialLine& line) {
  if (line.remain <= 0) return PlanDialog::DedicatedExpired;
  return line.status == 0 ? PlanDialog::Repair : PlanDialog::None;
}

}  // namespace zorvik::app
