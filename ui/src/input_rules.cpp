/*
 * Answers yes or no for typed text. Each public check keeps its pattern in a local static,
 * compiled on first use, and passes it with a length cap to whole_match.
 */
#include "ui/src/input_rules.hpp"

#include <QRegularExpression>

namespace zorvik::app {
namespace {

// The patterns anchor with \A and \z: "$" would also match before a final
// line break, letting "name@example.com\n" through.
bool whole_match(const QRegularExpression& pattern, const QString& text, qsizetype max_length) {
  if (text.isEmpty() || text.size() > max_length) return false;
  // A match that PCRE gives up on at its limits has no match, so it counts as invalid.
  return pattern.match(text).hasMatch();
}

}  // namespace

bool isValidEmail(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral(R"(\A(\w-*\.*)+@(\w-?)+(\.\w{2,})+\z)"));
  return whole_match(pattern, text, max_email_length);
}

bool isValidPassword(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\A[0-9A-Za-z]{6,12}\z)"));
  return whole_match(pattern, text, 12);
}

bool isValidInviteCode(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\A[0-9a-zA-Z]{6,18}\z)"));
  return whole_match(pattern, text, 18);
}

bool isValidRuleDomain(const QString& text) {
  // A label holds at most 1 + 61 + 1 = 63 characters.
  static const QRegularExpression pattern(QStringLiteral(
      R"(\A(?=.{1,253}\z)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}\z)"));
  return whole_match(pattern, text, max_domain_length);
}

}  // namespace zorvik::app
