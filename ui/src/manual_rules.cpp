/*
 * Turns typed text into rule lines and reads, extends and prunes the rule file. ruleLineOf tries a
 * domain first and a network second, and its result must pass isRuleLine, the same gate
 * appendManualRule puts before the file. Both edits read the whole file, replace it through
 * writeFileAtomically and then tell the host, so a false answer can also mean that the file has
 * changed but the host call failed.
 */
#include "ui/src/manual_rules.hpp"

#include "ui/src/app_files.hpp"
#include "ui/src/bridge_calls.hpp"
#include "ui/src/input_rules.hpp"

#include <QFile>

namespace zorvik::app {

namespace {

bool allDigits(const QString& s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

bool isHex(QChar c) {
  return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// A comma here would add a field to the rule line and a line break would add a line, so only a
// short list of characters passes.
bool isZoneName(const QString& zone) {
  if (zone.isEmpty() || zone.size() > ipv6_zone_limit) return false;
  for (QChar c : zone) {
    const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                       (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                       (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
                       c == QLatin1Char('_') || c == QLatin1Char('-');
    if (!plain) return false;
  }
  return true;
}

// Exactly one "/", an address before it, a prefix from 0 to `max` after it.
template <class IsAddress>
bool isCidr(const QString& text, IsAddress isAddress, int max) {
  if (text.count(QLatin1Char('/')) != 1) return false;
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  const QString prefix = text.mid(slash + 1);
  // At most three digits keep toInt far from overflow. "/33" reads as 33 and fails against 32 for
  // IPv4, while a leading zero passes: "/08" reads as 8.
  if (!allDigits(prefix) || prefix.size() > 3) return false;
  const int bits = prefix.toInt();
  return bits >= 0 && bits <= max && isAddress(text.left(slash));
}

bool isPolicy(const QString& p) {
  return p == QLatin1String("PROXY") || p == QLatin1String("DIRECT") || p == QLatin1String("REJECT");
}

// A line the rule loader reads as one rule: a known type, a value without
// separators and a known policy.
bool isRuleLine(const QString& line) {
  if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r'))) return false;
  const QStringList parts = line.split(QLatin1Char(','));
  if (parts.size() != 3 || !isPolicy(parts[2])) return false;
  if (parts[0] == QLatin1String("DOMAIN-SUFFIX")) return ruleDomainOf(parts[1]) == parts[1];
  if (parts[0] == QLatin1String("IP-CIDR")) return isIPv4Cidr(parts[1]) || isIPv6Cidr(parts[1]);
  return false;
}

// Nothing means the file could not be opened; an empty file gives empty bytes.
std::optional<QByteArray> readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

}  // namespace

bool isIPv4Address(const QString& text) {
  if (text.contains(QLatin1Char('/'))) return false;
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    if (!allDigits(p) || p.size() > 3) return false;
    // Refuses "01", which some parsers read as octal; a single "0" is fine.
    if (p.size() > 1 && p.front() == QLatin1Char('0')) return false;
    if (p.toInt() > 255) return false;
  }
  return true;
}

bool isIPv6Address(const QString& text) {
  if (text.contains(QLatin1Char('/'))) return false;
  QString address = text;
  if (const qsizetype zone = text.indexOf(QLatin1Char('%')); zone >= 0) {
    // The zone goes into the rule file with the address: only a plain
    // interface name is taken.
    if (!isZoneName(text.mid(zone + 1))) return false;
    address = text.left(zone);
  }
  // Overlapping matches count, so ":::" fails along with "1::2::3".
  if (address.count(QStringLiteral("::")) > 1) return false;
  const QStringList parts = address.split(QLatin1Char(':'));
  if (parts.size() < 2 || parts.size() > 8) return false;
  // Empty parts pass because "::" produces them: "2001:db8::1" splits into "2001", "db8", "" and
  // "1".
  for (const QString& p : parts) {
    if (p.size() > 4) return false;
    for (QChar c : p) {
      if (!isHex(c)) return false;
    }
  }
  return true;
}

bool isIPv4Cidr(const QString& text) { return isCidr(text, isIPv4Address, 32); }
bool isIPv6Cidr(const QString& text) { return isCidr(text, isIPv6Address, 128); }

std::optional<QString> ruleDomainOf(const QString& text) {
  QString s = text;
  if (s.startsWith(QLatin1String("http://"))) {
    s = s.mid(7);
  } else if (s.startsWith(QLatin1String("https://"))) {
    s = s.mid(8);
  }
  if (const qsizetype at = s.indexOf(QLatin1Char('@')); at >= 0) s = s.mid(at + 1);
  s = s.left(s.indexOf(QLatin1Char('/')) >= 0 ? s.indexOf(QLatin1Char('/')) : s.size());
  s = s.left(s.indexOf(QLatin1Char(':')) >= 0 ? s.indexOf(QLatin1Char(':')) : s.size());
  // The pattern's "$" also matches before a final line break.
  if (s.contains(QLatin1Char('\n')) || !isValidRuleDomain(s)) return std::nullopt;
  return s;
}

std::optional<QString> normalizeRuleCidr(const QString& text) {
  if (isIPv4Cidr(text) || isIPv6Cidr(text)) return text;
  if (isIPv4Address(text)) return text + QStringLiteral("/32");
  if (isIPv6Address(text)) return text + QStringLiteral("/128");
  return std::nullopt;
}

std::optional<QString> ruleLineOf(const QString& input, const QString& policy) {
  // The limit applies before trimming, so surrounding spaces count towards it.
  if (input.isEmpty() || input.size() > rule_input_limit || !isPolicy(policy)) return std::nullopt;
  const QString text = input.trimmed();
  if (text.isEmpty()) return std::nullopt;
  QString line;
  if (const auto domain = ruleDomainOf(text)) {
    line = QStringLiteral("DOMAIN-SUFFIX,") + *domain + QLatin1Char(',') + policy;
  } else if (const auto net = normalizeRuleCidr(text)) {
    line = QStringLiteral("IP-CIDR,") + *net + QLatin1Char(',') + policy;
  } else {
    return std::nullopt;
  }
  if (!isRuleLine(line)) return std::nullopt;
  return line;
}

std::optional<QString> manualRulePath(const AppContext& ctx) {
  const auto dir = aclDirectory(ctx);
  if (!dir) return std::nullopt;
  // Joined without a separator, so the directory text has to end with its own.
  return *dir + manual_rule_file;
}

QStringList loadManualRules(const AppContext& ctx) {
  QStringList out;
  const auto path = manualRulePath(ctx);
  if (!path) return out;
  const auto bytes = readFile(*path);
  if (!bytes) return out;
  for (const QString& line : QString::fromUtf8(*bytes).split(QLatin1Char('\n'))) {
    QString l = line;
    // Files with CRLF line ends would otherwise leave "\r" on the policy.
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    if (l.split(QLatin1Char(',')).size() == 3) out << l;
  }
  return out;
}

Task<bool> bridgeMarkAclManual(embedding::MethodChannel* bridge) {
  const auto r = co_await invokeBridge(bridge, QStringLiteral("mark_acl_manual"), QVariant());
  co_return r.is_success();
}

// The line is taken by value so that the coroutine owns it across the wait; ctx is a reference and
// must outlive the task.
Task<bool> appendManualRule(AppContext& ctx, QString line) {
  if (!isRuleLine(line)) co_return false;
  const auto path = manualRulePath(ctx);
  // A missing file is not created here.
  if (!path || !QFile::exists(*path)) co_return false;
  const auto bytes = readFile(*path);
  if (!bytes) co_return false;
  // A whole new file replaces the old one: the engine may have it mapped.
  if (!writeFileAtomically(*path, *bytes + '\n' + line.toUtf8())) co_return false;
  co_return co_await bridgeMarkAclManual(ctx.bridge);
}

// Drops every line whose second field equals the value, whatever its type or policy. Lines without
// a comma, such as "[Rule]", stay. When nothing matches, the file is still rewritten and the host
// still told.
Task<bool> removeManualRule(AppContext& ctx, QString value) {
  const auto path = manualRulePath(ctx);
  if (!path || !QFile::exists(*path)) co_return false;
  const auto bytes = readFile(*path);
  if (!bytes) co_return false;
  QStringList kept;
  for (const QString& line : QString::fromUtf8(*bytes).split(QLatin1Char('\n'))) {
    const QStringList parts = line.split(QLatin1Char(','));
    if (parts.size() >= 2 && parts[1] == value) continue;
    kept << line;
  }
  // Splitting and joining on the same character keeps blank lines and a final line break as they
  // were.
  if (!writeFileAtomically(*path, kept.join(QLatin1Char('\n')).toUtf8())) co_return false;
  co_return co_await bridgeMarkAclManual(ctx.bridge);
}

}  // namespace zorvik::app
