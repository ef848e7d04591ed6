// The pages' decisions that do not need a screen: version comparison and
// the update check, run-time text, latency and feature-tag colours, flag
// images, and the plan checks before a line opens.
#pragma once

#include "ui/src/records.hpp"

#include <QString>

#include <optional>

namespace zorvik::app {

// −1, 0 or 1; parts split at ".", a part that is not a decimal number
// counts as 0, missing parts as 0 (so 1.2 equals 1.2.0, 1.10 > 1.9).
int compareVersion(const QString& a, const QString& b);

// What the update check shows.
enum class UpdateDialog { None, NewVersion, Required };
// current: the app's version; newest and oldest from the site settings;
// skipped: the version the user chose to skip, if any.
UpdateDialog updateDialogFor(const QString& current, const QString& newest, const QString& oldest,
                             const std::optional<QString>& skipped);

// hh:mm:ss below a day, else days-hh:mm:ss.
QString formatRunTime(qint64 seconds);

// Green up to 350 ms, yellow to 1000 ms, red above.
QString latencyColour(qint64 ms);
// A line feature's tag colour, by the first substring test it passes.
QString featureTagColour(const QString& feature);
// Remaining days of a dedicated line: red below 7, yellow to 13, green from 14.
QString remainColour(qint64 days);

// "assets/images/country/<code>.png" for a code with a flag image, else
// "assets/images/country/default.png".
QString countryFlagAsset(const QString& code);
bool hasCountryFlag(const QString& code);

// The dialog a failed plan check shows; None lets the line open.
enum class PlanDialog { None, Repair, DedicatedExpired, MonthlyPackage, VipExpired, VipTraffic, InviteOrBuy };
// The dialog's name as the pages know it: "", "repair", "dedicatedExpired",
// "monthlyPackage", "vipExpired", "vipTraffic", "inviteOrBuy".
QString nameOf(PlanDialog dialog);
PlanDialog checkSharedLinePlan(const std::optional<UserAccount>& account);
PlanDialog checkDedicatedLine(const SpecialLine& line);

}  // namespace zorvik::app
