// Checks of what the user types before it goes to the service: e-mail,
// password, invite code and the domain of a routing rule. Each text is held
// to a length first, so a pattern never runs over arbitrarily long input.
#pragma once

#include <QString>

namespace zorvik::app {

// Longest texts the checks look at; anything longer fails.
inline constexpr qsizetype max_email_length = 254;
inline constexpr qsizetype max_domain_length = 253;

bool isValidEmail(const QString& text);
// 6 to 12 letters and digits.
bool isValidPassword(const QString& text);
// 6 to 18 letters and digits.
bool isValidInviteCode(const QString& text);
// A host name of labels (letters, digits, inner hyphens) ending in a
// letter-only top-level label of at least two letters; at most 253 long.
bool isValidRuleDomain(const QString& text);

}  // namespace zorvik::app
