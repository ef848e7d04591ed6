// The user's own routing rules in "acl_manual.conf": reading, adding and
// removing rule lines, and turning what the user typed into a rule value.
// Rule lines are "TYPE,VALUE,POLICY"; what a user types never carries a
// line break or a comma into the file.
#pragma once

#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::app {

inline const QString manual_rule_file = QStringLiteral("acl_manual.conf");

// Longest text the rule dialog takes; longer input is refused unread.
inline constexpr int rule_input_limit = 512;
// Longest IPv6 zone name ("%eth0"), as the platforms name interfaces.
inline constexpr int ipv6_zone_limit = 15;

bool isIPv4Address(const QString& text);
bool isIPv6Address(const QString& text);
bool isIPv4Cidr(const QString& text);
bool isIPv6Cidr(const QString& text);

// The bare host name of what the user typed (scheme, user part, path and
// port removed), when it is a valid domain name.
std::optional<QString> ruleDomainOf(const QString& text);
// The network of an address or network text: a network as written, an
// address with "/32" or "/128".
std::optional<QString> normalizeRuleCidr(const QString& text);

// The rule line for the typed text and a policy ("PROXY", "DIRECT",
// "REJECT"): a domain rule, else an IP-CIDR rule; nothing for input that
// is empty, too long, neither, or an unknown policy.
std::optional<QString> ruleLineOf(const QString& input, const QString& policy);

// "<container>/acl/acl_manual.conf"; nothing when there is no container.
std::optional<QString> manualRulePath(const AppContext& ctx);

// The file's rule lines (those with exactly three comma-separated parts),
// in file order; empty when the file is missing.
QStringList loadManualRules(const AppContext& ctx);
// Appends the line on a line of its own and tells the host; false when the
// file is missing, the line is not a well-formed rule, a write fails or the
// host call fails.
Task<bool> appendManualRule(AppContext& ctx, QString line);
// Removes every rule whose value is `value` and tells the host; false when
// the file is missing, a write fails or the host call fails.
Task<bool> removeManualRule(AppContext& ctx, QString value);
// "mark_acl_manual": the changed file reaches the tunnel extension. False
// when the host answered with an error or not at all.
Task<bool> bridgeMarkAclManual(embedding::MethodChannel* bridge);

}  // namespace zorvik::app
