// The outbound side's error: a kind with a fixed display prefix and a text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik {

class OutBoundError {
 public:
  // In this order.
  enum class Kind : std::uint8_t {
    SpecParseError,
    ParseMethodErr,
    TransConfig,
    FoundFocusByTag,
    NoFocus,  // carries no text
    SetOutboundList,
    NotSupportProtocal,
    ShadowTlsErr,
    AnyTlsErr,
    VlessErr,
    TlsErr,
  };

  OutBoundError() = default;
  OutBoundError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static OutBoundError spec_parse(std::string text) { return {Kind::SpecParseError, std::move(text)}; }
  static OutBoundError parse_method(std::string text) { return {Kind::ParseMethodErr, std::move(text)}; }
  static OutBoundError trans_config(std::string text) { return {Kind::TransConfig, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  // Display: the kind's prefix followed by the text, e.g.
  // "parse config from outbound config err:<text>".
  std::string to_string() const;
  // The kind's name with the quoted text: TransConfig("...").
  std::string debug_string() const;
  // As an engine I/O error of kind other carrying the display text.
  Error to_error() const { return Error(ErrorKind::other, to_string()); }

  friend bool operator==(const OutBoundError&, const OutBoundError&) = default;

 private:
  Kind kind_ = Kind::NoFocus;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const OutBoundError& e);

// Taking the value of a failed result lands here (misuse only).
[[noreturn]] void throw_exception_from_error(const OutBoundError& e,
                                             const boost::source_location& loc);

}  // namespace zorvik
