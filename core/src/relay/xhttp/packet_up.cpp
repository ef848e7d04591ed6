/*
 * Turns a maximum POST size into byte limits, packs queued chunks into bodies, and moves the
 * acknowledgement window forward over gapless runs of sequence numbers.
 */
#include "relay/xhttp/packet_up.hpp"

#include <algorithm>

namespace zorvik::xhttp {

PacketUpSizes PacketUpSizes::from(std::uint32_t max_post_bytes) noexcept {
  const std::size_t m = std::max<std::size_t>(max_post_bytes, 1);
  PacketUpSizes s;
  s.budget = std::min<std::size_t>(std::max<std::size_t>(4 * m, 1048576), 4194304);
  // The budget is at least 1048576, so the subtraction cannot wrap. A post size of 5000000 clamps
  // the budget to 4194304 and the chunk to 2097088.
  s.max_chunk = std::min(s.budget / 2 - kChunkOverhead, m);
  return s;
}

Body merge_chunks(Chunk first, std::deque<Chunk>& queue, std::size_t max_chunk,
                  std::optional<Chunk>& held) {
  Body body{std::move(first.bytes), first.reserved};
  while (body.bytes.size() < max_chunk && !queue.empty()) {
    Chunk& next = queue.front();
    if (body.bytes.size() + next.bytes.size() > max_chunk) {
      held = std::move(next);
      queue.pop_front();
      break;
    }
    body.bytes.insert(body.bytes.end(), next.bytes.begin(), next.bytes.end());
    body.reserved += next.reserved;
    queue.pop_front();
  }
  return body;
}

bool SeqWindow::ack(std::uint64_t seq) {
  // A number already passed must stay out of the set: it would sit at the front below base_ and
  // stop the loop below for good.
  if (seq < base_) return false;
  acked_.insert(seq);
  const std::uint64_t before = base_;
  while (!acked_.empty() && *acked_.begin() == base_) {
    acked_.erase(acked_.begin());
    ++base_;
  }
  return base_ != before;
}

}  // namespace zorvik::xhttp
