// Frames of the multiplexer: a 12-byte head (version 0x73, type, flags, stream id, length, all
// big-endian) and, for data frames, `length` body bytes.
//
//   type 0 data            length = body bytes
//   type 1 window update   length = window delta
//   type 2 ping            length = opaque value, echoed in the answer
//   type 3 go-away         length = code (0 normal, 1 protocol error)
//   flags: 1 SYN, 2 ACK, 4 FIN, 8 RST
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvik::sarnix {

inline constexpr std::uint8_t kVersion = 0x73;
inline constexpr std::size_t kHeadLen = 12;

enum FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flags : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : std::uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1 };

// An allocator whose new elements are left uninitialised: a body about to be filled by a read
// or a copy is not zeroed first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A frame body.
using Bytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Bodies of received data frames are taken from, and given back to, a small process-wide store
// of buffers instead of malloc and free. Large blocks come from and go back to the system with
// page faults and zeroing on every round (glibc maps them, or trims its heap under them), which
// cost as much as the copies of the bytes themselves. Bodies under `kRecycledBody` are not
// kept; at most `kRecycledBytes` of capacity is held; any thread may take and give back.
inline constexpr std::size_t kRecycledBody = 32 * 1024;
inline constexpr std::size_t kRecycledBytes = 4 * 1024 * 1024;

// A body of `n` bytes, uninitialised.
Bytes take_body(std::size_t n);
// Gives a body that is no longer needed back for reuse (or to malloc).
void recycle_body(Bytes&& body) noexcept;
// Bytes of capacity the store holds now (for tests).
std::size_t recycled_bytes() noexcept;

// A body holding a copy of [p, p + n). Built this way rather than from the range: with this
// allocator the range constructor copies element by element, several times slower than memcpy.
inline Bytes copy_bytes(const std::uint8_t* p, std::size_t n) {
  Bytes body = take_body(n);
  if (n != 0) std::memcpy(body.data(), p, n);
  return body;
}

struct Frame {
  std::uint8_t version = kVersion;
  std::uint8_t type = kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  // Data frames only.
  std::optional<Bytes> body;

  bool has(std::uint16_t flag) const noexcept { return (flags & flag) != 0; }

  static Frame data(std::uint16_t flags, std::uint32_t stream_id, Bytes body);
  static Frame window_update(std::uint16_t flags, std::uint32_t stream_id, std::uint32_t delta);
  static Frame ping(std::uint16_t flags, std::uint32_t value);
  static Frame go_away(std::uint32_t code);
};

// Bytes read from the transport and not yet decoded. Grows as needed; undecoded bytes move to
// the front before it grows, and nothing is zero-filled.
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(RecvBuffer&&) noexcept = default;
  RecvBuffer& operator=(RecvBuffer&&) noexcept = default;

  std::size_t size() const noexcept { return end_ - begin_; }
  const std::uint8_t* data() const noexcept { return bytes_.get() + begin_; }
  void append(std::span<const std::uint8_t> bytes);
  // Room for at least `n` more bytes at the end; fill some of it and commit what was written.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  void consume(std::size_t n) noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class FrameCodec {
 public:
  explicit FrameCodec(std::uint32_t max_data_length) noexcept : max_data_length_(max_data_length) {}

  // One frame from the front of `buffer`, or nothing yet. Failures (kind invalid data, the head
  // already consumed; the stream cannot be resynchronised afterwards):
  //   "yamux.version={byte}", "yamux.type={byte}", "yamux.length={length}" (data frames only).
  Result<std::optional<Frame>> decode(RecvBuffer& buffer);

  // A data head is waiting for the rest of its body.
  bool pending() const noexcept { return pending_.has_value(); }
  // The body length of that head (0 when none waits).
  std::uint32_t pending_length() const noexcept { return pending_ ? pending_->length : 0; }
  // Hands that head over to a caller that reads its body itself; the next decode starts at a
  // head again.
  std::optional<Frame> take_pending() noexcept { return std::exchange(pending_, std::nullopt); }

  // Appends the frame's head and body.
  static void encode(const Frame& frame, std::vector<std::uint8_t>& out);
  // Appends the frame's head alone (its length field as it stands).
  static void encode_head(const Frame& frame, std::vector<std::uint8_t>& out);

 private:
  std::uint32_t max_data_length_;
  std::optional<Frame> pending_;  // a data head whose body has not all arrived
};

}  // namespace zorvik::sarnix
