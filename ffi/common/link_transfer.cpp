/*
 * Keeps one process-wide link key and turns an enciphered link back into text with it. Set-up
 * swaps the key in under the exclusive lock, while deciphering holds the shared lock for its whole
 * run, so the key cannot be replaced midway. Lock failures, a missing key and undecodable text
 * come back as separate codes.
 */
#include "ffi/common/link_transfer.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "common/utf8.hpp"

#include <array>
#include <mutex>
#include <system_error>

namespace zorvik {

Result<std::string, std::int32_t> LinkTransfer::transfer(std::string_view link) const {
  // Removes one prefix at most, so a doubled prefix leaves text that fails the base64 step.
  if (link.starts_with(kPrefix)) link.remove_prefix(kPrefix.size());
  const auto cipher = crypto::base64_decode(link);
  if (!cipher) return kUndecodable;
  static constexpr std::array<std::uint8_t, crypto::aes_block_len> kZeroIv{};
  auto plain = crypto::aes_cbc_decrypt(crypto::as_bytes(key_), kZeroIv, *cipher);
  if (!plain) return kUndecodable;
  if (!is_valid_utf8(std::span<const std::uint8_t>(*plain))) return kUndecodable;
  return std::string(crypto::as_text(*plain));
}

LinkTransferStore& G_LINK_TRANSFER() {
  static LinkTransferStore store;
  return store;
}

// Taking a std::shared_mutex only fails when the system refuses it (a
// resource limit or a deadlock it detects); that is the "unusable lock" case.
std::int32_t setup_link_transfer(std::string_view key) {
  LinkTransferStore& store = G_LINK_TRANSFER();
  try {
    std::unique_lock guard(store.lock);
    store.transfer.emplace(std::string(key));
    return 0;
  } catch (const std::system_error&) {
    return 1;
  }
}

Result<std::string, std::int32_t> transfer_link(std::string_view link) {
  LinkTransferStore& store = G_LINK_TRANSFER();
  // Declared outside the try so that the lock taken inside it is still held while the key is read
  // below.
  std::shared_lock<std::shared_mutex> guard;
  try {
    guard = std::shared_lock(store.lock);
  } catch (const std::system_error&) {
    return LinkTransfer::kLockUnusable;
  }
  if (!store.transfer) return LinkTransfer::kNoKey;
  return store.transfer->transfer(link);
}

void reset_link_transfer_for_test() {
  LinkTransferStore& store = G_LINK_TRANSFER();
  std::unique_lock guard(store.lock);
  store.transfer.reset();
}

}  // namespace zorvik
