/*
 * Tests the error type's text, its conversion to and from error codes, and its use inside Result,
 * then tests UTF-8 validation with a table of byte sequences. The round-trip tests matter most,
 * since completion handlers may carry only an error_code.
 */
#include "common/error.hpp"
#include "common/utf8.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zorvik {
namespace {

TEST(Error, DisplayText) {
  EXPECT_EQ(Error(ErrorKind::other, "block").to_string(), "block");
  EXPECT_EQ(Error(ErrorKind::timed_out).to_string(), "timed out");
  EXPECT_EQ(Error(ErrorKind::unexpected_eof).to_string(), "unexpected end of file");
  const Error refused = Error::from_errno(ECONNREFUSED);
  EXPECT_EQ(refused.kind(), ErrorKind::connection_refused);
  // Both the wording and the number 111 are those of Linux with glibc.
  EXPECT_EQ(refused.to_string(), "Connection refused (os error 111)");
}

TEST(Error, CodesRoundTrip) {
  const Error reset = Error::from_code(boost::asio::error::connection_reset);
  EXPECT_EQ(reset.kind(), ErrorKind::connection_reset);
  // Full equality holds because the system number survives code(), and the kind is derived from it
  // again.
  EXPECT_EQ(Error::from_code(reset.code()), reset);
  EXPECT_EQ(Error::from_code(boost::asio::error::eof).kind(), ErrorKind::unexpected_eof);
  // No errno maps to write_zero, so this kind can travel only through the engine's own category.
  const Error own(ErrorKind::write_zero);
  EXPECT_EQ(Error::from_code(own.code()).kind(), ErrorKind::write_zero);
  // Kind other is the category's value 0, and still a failure as a code: a stream layer that
  // reports it through a handler must not look successful.
  const auto other = Error(ErrorKind::other, "text").code();
  EXPECT_TRUE(other.failed());
  EXPECT_TRUE(static_cast<bool>(other));
  EXPECT_EQ(Error::from_code(other).kind(), ErrorKind::other);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error(ErrorKind::invalid_input, "bad");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().to_string(), "bad");
  // value() on an error throws through throw_exception_from_error, whereas error() above reads it
  // without throwing.
  EXPECT_THROW((void)bad.value(), std::runtime_error);
}

TEST(Utf8, Validation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  // Several rejected entries sit just past a limit: F4 8F BF BF is the last valid code point, and
  // F4 90 80 80 is the next one up.
  const std::vector<Case> cases = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},                // é
      {{0xE2, 0x82, 0xAC}, true},          // €
      {{0xF0, 0x9F, 0x98, 0x80}, true},    // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
      {{0xFF}, false},
      {{0x80}, false},                     // lone continuation
      {{0xC0, 0xAF}, false},               // overlong '/'
      {{0xE0, 0x80, 0xAF}, false},         // overlong
      {{0xED, 0xA0, 0x80}, false},         // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},   // above U+10FFFF
      {{0xE2, 0x82}, false},               // cut short
      {{0xC3, 0x28}, false},               // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(c.bytes)), c.valid)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zorvik
