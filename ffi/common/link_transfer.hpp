// The link key and the deciphering of enciphered line settings. A line's
// settings text arrives as optional "enc://", then base64 of AES-CBC (zero
// IV, PKCS7) under the signed-in user's session secret, whose length (16, 24
// or 32 bytes) picks AES-128, -192 or -256.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zorvik {

class LinkTransfer {
 public:
  static constexpr std::string_view kPrefix = "enc://";
  // Failure codes of the deciphering.
  static constexpr std::int32_t kLockUnusable = -1;
  static constexpr std::int32_t kUndecodable = -2;
  static constexpr std::int32_t kNoKey = -3;

  explicit LinkTransfer(std::string key) : key_(std::move(key)) {}

  const std::string& key() const noexcept { return key_; }

  // The plain settings text, or kUndecodable: not base64, a key of another
  // length, not a non-zero whole number of blocks, bad padding, not UTF-8.
  Result<std::string, std::int32_t> transfer(std::string_view link) const;

 private:
  std::string key_;  // the session secret's bytes, as given
};

// The process-wide key store: empty until the first set-up, then holding the
// last key set up. Readers (every start and ping) share the lock.
struct LinkTransferStore {
  std::shared_mutex lock;
  std::optional<LinkTransfer> transfer;
};
LinkTransferStore& G_LINK_TRANSFER();

// Stores a copy of the key, replacing any earlier one: 0, or 1 when the
// store's lock cannot be taken.
std::int32_t setup_link_transfer(std::string_view key);

// Deciphers a link text with the stored key: the plain text, -3 before any
// key was stored, -2 undecodable (see LinkTransfer::transfer), -1 when the
// store's lock cannot be taken.
Result<std::string, std::int32_t> transfer_link(std::string_view link);

// Test support only: empties the store, as at process start.
void reset_link_transfer_for_test();

}  // namespace zorvik
