// The sizing and ordering rules of a packet-up upload, where the stream's
// bytes travel as numbered POST bodies: the byte budget a stream may hold
// queued or in flight, the largest chunk one write takes, how queued chunks
// merge into one body, and the window of 16 POSTs in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace zorvik::xhttp {

// Every queued chunk holds its length plus this many budget units, which
// also bounds the number of small chunks queued.
inline constexpr std::size_t kChunkOverhead = 64;
// Most POSTs in flight: seq s starts only once every seq below s - 15 is acknowledged.
inline constexpr std::uint64_t kPostWindow = 16;

struct PacketUpSizes {
  std::size_t budget = 0;     // 4 x max post size clamped to 1 MiB .. 4 MiB
  std::size_t max_chunk = 0;  // min(budget / 2 - 64, max post size)

  // A max post size of 0 counts as 1.
  static PacketUpSizes from(std::uint32_t max_post_bytes) noexcept;
};

// One accepted write: its bytes and the budget units it holds (length + 64).
struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::size_t reserved = 0;
};

// One POST body made of queued chunks, and the units it gives back once
// the POST succeeded.
struct Body {
  std::vector<std::uint8_t> bytes;
  std::size_t reserved = 0;
};

// Starts a body with `first` and appends queued chunks while they fit in
// `max_chunk`; the first that does not fit is left in `held` for the next
// body. Chunks are taken from the front of `queue` in order.
Body merge_chunks(Chunk first, std::deque<Chunk>& queue, std::size_t max_chunk,
                  std::optional<Chunk>& held);

// The acknowledgement window: `base` is the lowest sequence number not yet
// acknowledged; acknowledgements above it wait in `acked` until the gap closes.
class SeqWindow {
 public:
  bool admits(std::uint64_t seq) const noexcept { return seq < base_ + kPostWindow; }
  // Records a successful POST; true when `base` moved (waiters may go on).
  bool ack(std::uint64_t seq);
  std::uint64_t base() const noexcept { return base_; }

 private:
  std::uint64_t base_ = 0;
  std::set<std::uint64_t> acked_;
};

}  // namespace zorvik::xhttp
