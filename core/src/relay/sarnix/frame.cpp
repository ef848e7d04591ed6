/*
 * Turns transport bytes into frames and back, and recycles the large buffers that hold frame
 * bodies. Received bytes gather in a RecvBuffer, from which FrameCodec::decode takes one frame per
 * call, remembering a data head until its whole body is there. Bodies are copied out into buffers
 * from take_body, so a frame does not depend on the receive buffer. recycle_body returns such a
 * buffer to a store shared by the process and guarded by a mutex.
 */
#include "relay/sarnix/frame.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace zorvik::sarnix {
namespace {

std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) noexcept {
  // Each byte is widened before its shift, since a promoted int would overflow for a top byte of
  // 128 or more.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

zorvik::Error bad(const char* what, std::uint64_t value) {
  return zorvik::Error(ErrorKind::invalid_data, std::string("yamux.") + what + "=" + std::to_string(value));
}

// Capacity is given in whole steps, so that a body a little longer than the last one still fits
// a kept buffer.
constexpr std::size_t kBodyStep = 64 * 1024;
// Larger buffers are not kept: one of them would take the room of several common ones.
constexpr std::size_t kLargestKept = 1024 * 1024;

struct BodyStore {
  std::mutex mutex;
  std::vector<Bytes> free;  // most recently given back last
  std::size_t held = 0;     // their capacity in all
};

BodyStore& body_store() {
  static BodyStore* store = new BodyStore;  // never destroyed: bodies may go back at exit
  return *store;
}

}  // namespace

Bytes take_body(std::size_t n) {
  Bytes body;
  if (n >= kRecycledBody) {
    auto& store = body_store();
    std::lock_guard lock(store.mutex);
    // The search starts at the buffer given back last and takes the first one large enough, not
    // the closest fit.
    for (auto it = store.free.rbegin(); it != store.free.rend(); ++it) {
      if (it->capacity() < n) continue;
      body = std::move(*it);
      // A reverse iterator's base() points one element further on, so the next one's base is the
      // element just moved from.
      store.free.erase(std::next(it).base());
      store.held -= body.capacity();
      break;
    }
  }
  if (body.capacity() < n && n >= kRecycledBody) {
    // Rounds up to whole steps: 200000 bytes need 4 steps and reserve 262144. This runs after the
    // lock is released, so an allocation does not hold up other threads.
    body.reserve((n + kBodyStep - 1) / kBodyStep * kBodyStep);
  }
  body.resize(n);  // no zero-fill with this allocator
  return body;
}

void recycle_body(Bytes&& body) noexcept {
  // Taking ownership first means an early return frees the buffer. Being declared before the lock,
  // it is also freed after the lock is released.
  Bytes gone = std::move(body);
  const std::size_t cap = gone.capacity();
  if (cap < kRecycledBody || cap > kLargestKept) return;
  auto& store = body_store();
  std::lock_guard lock(store.mutex);
  if (store.held + cap > kRecycledBytes) return;
  try {
    store.free.push_back(std::move(gone));
  } catch (...) {
    return;  // no room for the entry: the buffer goes back to malloc
  }
  store.held += cap;
}

std::size_t recycled_bytes() noexcept {
  auto& store = body_store();
  std::lock_guard lock(store.mutex);
  return store.held;
}

Frame Frame::data(std::uint16_t flags, std::uint32_t stream_id, Bytes body) {
  Frame f;
  f.type = kData;
  f.flags = flags;
  f.stream_id = stream_id;
  // The size has to be read before the body is moved away on the next line.
  f.length = static_cast<std::uint32_t>(body.size());
  f.body = std::move(body);
  return f;
}

Frame Frame::window_update(std::uint16_t flags, std::uint32_t stream_id, std::uint32_t delta) {
  Frame f;
  f.type = kWindowUpdate;
  f.flags = flags;
  f.stream_id = stream_id;
  f.length = delta;
  return f;
}

Frame Frame::ping(std::uint16_t flags, std::uint32_t value) {
  Frame f;
  f.type = kPing;
  f.flags = flags;
  f.length = value;
  return f;
}

Frame Frame::go_away(std::uint32_t code) {
  Frame f;
  f.type = kGoAway;
  f.length = code;
  return f;
}

void RecvBuffer::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Spans and data() pointers obtained earlier are invalid after this call, since the bytes may
// move. With capacity 100, begin 60 and end 90, a request for 40 finds only 10 at the end but 70
// in all, so the 30 used bytes slide to the front. Otherwise the buffer grows to at least double.
std::span<std::uint8_t> RecvBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    const std::size_t used = size();
    if (capacity_ - used >= n && begin_ != 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, used);
    } else {
      const std::size_t grown = std::max(used + n, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (used != 0) std::memcpy(bigger.get(), bytes_.get() + begin_, used);
      bytes_ = std::move(bigger);
      capacity_ = grown;
    }
    begin_ = 0;
    end_ = used;
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

// The caller must not consume more than size(); nothing checks it. Resetting an emptied buffer
// makes its whole capacity available again without a move.
void RecvBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// An empty optional means more bytes are needed and the call should be repeated after an append. A
// call yields at most one frame, so a caller loops to drain the buffer.
Result<std::optional<Frame>> FrameCodec::decode(RecvBuffer& buffer) {
  if (!pending_) {
    if (buffer.size() < kHeadLen) return std::optional<Frame>();
    const std::uint8_t* p = buffer.data();
    Frame f;
    f.version = p[0];
    f.type = p[1];
    f.flags = be16(p + 2);
    f.stream_id = be32(p + 4);
    f.length = be32(p + 8);
    buffer.consume(kHeadLen);
    if (f.version != kVersion) return bad("version", f.version);
    if (f.type > kGoAway) return bad("type", f.type);
    // For these types the length is a value, so the frame is complete with its head and the limit
    // below does not apply.
    if (f.type != kData) return std::optional<Frame>(std::move(f));
    if (f.length > max_data_length_) return bad("length", f.length);
    pending_ = std::move(f);
  }
  // The head was consumed by this call or an earlier one, so only body bytes are counted. A length
  // of 0 passes at once and gives a frame with an empty body.
  if (buffer.size() < pending_->length) return std::optional<Frame>();
  Frame f = std::move(*pending_);
  pending_.reset();
  f.body = copy_bytes(buffer.data(), f.length);
  buffer.consume(f.length);
  return std::optional<Frame>(std::move(f));
}

void FrameCodec::encode_head(const Frame& frame, std::vector<std::uint8_t>& out) {
  std::uint8_t head[kHeadLen];
  head[0] = frame.version;
  head[1] = frame.type;
  head[2] = static_cast<std::uint8_t>(frame.flags >> 8);
  head[3] = static_cast<std::uint8_t>(frame.flags);
  put32(head + 4, frame.stream_id);
  put32(head + 8, frame.length);
  out.insert(out.end(), head, head + kHeadLen);
}

// The head carries frame.length as it stands, not the body's size, so the two must agree;
// Frame::data sets them together.
void FrameCodec::encode(const Frame& frame, std::vector<std::uint8_t>& out) {
  const std::size_t body = frame.body ? frame.body->size() : 0;
  out.reserve(out.size() + kHeadLen + body);
  encode_head(frame, out);
  if (body != 0) out.insert(out.end(), frame.body->begin(), frame.body->end());
}

}  // namespace zorvik::sarnix
