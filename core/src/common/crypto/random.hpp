// Cryptographically secure random bytes.
#pragma once

#include <cstdint>
#include <span>

namespace zorvik::crypto {

// Fills out from the system's secure generator. A generator that cannot
// deliver ends the process: carrying on with predictable keys or salts would
// be worse than stopping.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace zorvik::crypto
