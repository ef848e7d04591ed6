/*
 * Turns an outbound error into its display text, its debug text or a thrown exception, looking up
 * the fixed wording in one table by the error's kind.
 */
#include "relay/spec/outbound_error.hpp"

#include <ostream>
#include <stdexcept>

#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by the numeric value of Kind without a bounds check, so rows must follow the enum's
// order and a new kind needs its row at the same position.
constexpr KindText kKinds[] = {
    {"SpecParseError", "parse outbound setting err:"},
    {"ParseMethodErr", "parse cipher kind err:"},
    {"TransConfig", "parse config from outbound config err:"},
    {"FoundFocusByTag", "can't found focus outbound by tag:"},
    {"NoFocus", "can't found focus outbound "},
    {"SetOutboundList", "set out bound list:"},
    {"NotSupportProtocal", "not support protocal:"},
    {"ShadowTlsErr", "shadow tls  protocal innner err:"},
    {"AnyTlsErr", "anytls  protocal innner err:"},
    {"VlessErr", "vless protocol inner err:"},
    {"TlsErr", "tls inner err:"},
};

}  // namespace

std::string OutBoundError::to_string() const {
  const auto& k = kKinds[static_cast<std::size_t>(kind_)];
  // Any text stored with NoFocus is dropped, here and in debug_string().
  if (kind_ == Kind::NoFocus) return std::string(k.prefix);
  // No separator is added; a prefix must bring its own.
  return std::string(k.prefix) + text_;
}

std::string OutBoundError::debug_string() const {
  const auto& k = kKinds[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::NoFocus) return std::string(k.name);
  return std::string(k.name) + "(" + debug_text::quoted(text_) + ")";
}

std::ostream& operator<<(std::ostream& os, const OutBoundError& e) { return os << e.to_string(); }

void throw_exception_from_error(const OutBoundError& e, const boost::source_location&) {
  // Always throws, as [[noreturn]] demands; the source location is ignored.
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

}  // namespace zorvik
