// The AnyTLS padding scheme: per packet number, the record size the client
// aims for, and the packet number at which padding stops.
//
// Scheme text: lines split at "\n" (a trailing "\r" dropped); "key=value"
// lines are entries (later keys replace earlier ones), other lines ignored.
// "stop" holds an unsigned 32-bit decimal; every other key is a packet number
// whose value lists items separated by ",": "c" (a check mark, -1) or a range
// "lo-hi" giving one size drawn uniformly from it. Items are parsed when sizes
// are drawn; bad ones yield nothing.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::anytls {

// The built-in scheme (184 bytes; its indentation is part of its MD5).
extern const std::string_view kDefaultPaddingScheme;

class PaddingFactory {
 public:
  // Parses a scheme. The bytes are read as UTF-8 with invalid sequences
  // replaced; the raw scheme and its MD5 are those of the bytes as given.
  // Errors: "missing 'stop' in padding scheme", "invalid 'stop' value".
  static Result<PaddingFactory> from_scheme(std::span<const std::uint8_t> scheme);
  static Result<PaddingFactory> from_scheme(std::string_view scheme);

  // A copy of the process-wide current scheme (created from the default on
  // first use), shared read-only by one connection for its whole life.
  static Result<std::shared_ptr<const PaddingFactory>> breed();

  // Parses `scheme` and, when it parses, makes it the process-wide current
  // scheme for connections made from now on. False when it does not parse.
  static bool replace_default(std::span<const std::uint8_t> scheme);

  // Fresh sizes for packet `packet` (-1 marks a check mark); empty when the
  // scheme has no entry for it.
  std::vector<std::int32_t> generate_record_payload_sizes(std::uint32_t packet) const;

  const std::vector<std::uint8_t>& raw_scheme() const noexcept { return raw_; }
  const std::string& md5() const noexcept { return md5_; }
  const std::map<std::string, std::string>& scheme() const noexcept { return scheme_; }
  std::uint32_t stop() const noexcept { return stop_; }

 private:
  std::vector<std::uint8_t> raw_;
  std::string md5_;
  std::map<std::string, std::string> scheme_;
  std::uint32_t stop_ = 0;
};

}  // namespace zorvik::anytls
