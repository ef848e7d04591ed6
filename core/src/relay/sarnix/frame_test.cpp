/*
 * Checks the frame codec, the error texts and the store of recycled bodies without any network.
 * Decoding is fed with heads built byte by byte by a local helper rather than by the encoder, so a
 * mistake shared by both directions cannot hide. The encoder is compared with literal wire bytes.
 * The store is shared by the whole process, so its test mostly compares the held capacity before
 * and after a step.
 */
#include "relay/sarnix/error.hpp"
#include "relay/sarnix/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::sarnix {
namespace {

// Accepts any version and type, so that the cases can also build heads the decoder must refuse.
std::vector<std::uint8_t> head(std::uint8_t version, std::uint8_t type, std::uint16_t flags,
                               std::uint32_t id, std::uint32_t length) {
  return {version,
          type,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

// What one decode call gives for the bytes buffered so far.
TEST(SarnixFrameCodec, DecodesHeadsAndRefusesBadOnes) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;           // empty: no error
    bool frame;                  // a frame comes out
    std::size_t left;            // bytes still buffered afterwards
    std::uint32_t length = 0;    // of the frame
  };
  // Works on a copy, so the full ping stays usable for the next case.
  auto take = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  const auto ping = head(0x73, kPing, kSyn, 0, 1);
  const std::vector<Case> cases = {
      {"11 bytes wait", take(ping, 11), "", false, 11},
      {"12th byte completes a ping", ping, "", true, 0, 1},
      {"window update at the 12th byte", head(0x73, kWindowUpdate, 0, 5, 9), "", true, 0, 9},
      {"go-away", head(0x73, kGoAway, 0, 0, 1), "", true, 0, 1},
      {"version 0 of a standard peer", head(0, kData, 0, 1, 0), "yamux.version=0", false, 0},
      {"version checked before the type", head(0, 9, 0, 1, 0), "yamux.version=0", false, 0},
      {"type 7", head(0x73, 7, 0, 1, 0), "yamux.type=7", false, 0},
      {"data at the limit waits for its body", head(0x73, kData, 0, 1, 2097152), "", false, 0},
      {"data over the limit", head(0x73, kData, 0, 1, 2097153), "yamux.length=2097153", false, 0},
      {"a window update is not limited", head(0x73, kWindowUpdate, 0, 1, 4294967295u), "", true, 0,
       4294967295u},
      {"empty data frame", head(0x73, kData, 0, 3, 0), "", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh codec and buffer, because a waiting data head would otherwise carry
    // over. The limit itself, 2097152, is allowed; one byte more is refused as soon as the head is
    // read.
    FrameCodec codec(2097152);
    RecvBuffer buf;
    buf.append(c.bytes);
    auto r = codec.decode(buf);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.frame);
    // A data head that waits for its body has already left the buffer, so 0 bytes remain there,
    // while an incomplete head stays whole with its 11.
    EXPECT_EQ(buf.size(), c.left);
    if (c.frame) {
      EXPECT_EQ((*r)->length, c.length);
      // Even an empty data frame has a body, of size 0; the other types have none at all.
      EXPECT_EQ((*r)->body.has_value(), (*r)->type == kData);
    }
  }
}

// The head arrives with 400 of its 1000 body bytes, so the first decode gives nothing and the
// codec keeps the head. The other 600 come together with a ping, which has to stay in the buffer
// untouched until the third decode.
TEST(SarnixFrameCodec, DataBodyTricklesInAndLaterBytesStay) {
  FrameCodec codec(4096);
  RecvBuffer buf;
  buf.append(head(0x73, kData, 0, 7, 1000));
  std::vector<std::uint8_t> body(1000);
  // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a body joined at a
  // wrong offset would not compare equal.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  buf.append(std::span(body.data(), 400));
  auto r = codec.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  buf.append(std::span(body.data() + 400, 600));
  const auto next = head(0x73, kPing, kAck, 0, 3);
  buf.append(next);
  r = codec.decode(buf);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->stream_id, 7u);
  EXPECT_EQ(std::vector<std::uint8_t>((*r)->body->begin(), (*r)->body->end()), body);
  EXPECT_EQ(buf.size(), 12u);
  r = codec.decode(buf);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->type, kPing);
  EXPECT_EQ((*r)->length, 3u);
}

// Distinct bytes in the id and the delta show up a wrong byte order, and ACK with RST gives the
// flag value 2 + 8 = 10.
TEST(SarnixFrameCodec, EncodesTheWireBytes) {
  struct Case {
    Frame frame;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {Frame::ping(kSyn, 1), {0x73, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {Frame::go_away(1), {0x73, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {Frame::data(0, 3, {'h', 'e', 'l', 'l', 'o'}),
       {0x73, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}},
      {Frame::window_update(kAck | kRst, 0x01020304, 0xa0b0c0d0),
       {0x73, 1, 0, 10, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    FrameCodec::encode(c.frame, out);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(SarnixError, TextsAndNames) {
  EXPECT_EQ(text(Error::InvalidVersion), "Received a frame with an invalid version");
  EXPECT_EQ(text(Error::SessionShutdown), "Session shutdown");
  EXPECT_EQ(text(Error::WouldBlock), "Sub stream send channel full");
  EXPECT_EQ(debug_name(Error::RemoteGoAway), "RemoteGoAway");
  const auto io = to_io_error(Error::StreamsExhausted);
  EXPECT_EQ(io.kind(), ErrorKind::other);
  EXPECT_EQ(io.to_string(), "No more stream ids to issue");
}

// The store of received bodies: a large body given back is taken again (no trip to malloc), a
// small or very large one is not kept, and what is held stays within its bound.
TEST(SarnixBodyStore, ReusesLargeBodiesWithinItsBound) {
  // A large body comes back for the next request that fits its capacity, uninitialised content
  // aside: the bytes it is filled with are the caller's.
  Bytes first = take_body(200000);
  ASSERT_EQ(first.size(), 200000u);
  // The address identifies the buffer: the later take must return this very block, not merely one
  // of the same size.
  const std::uint8_t* where = first.data();
  const std::size_t held = recycled_bytes();
  recycle_body(std::move(first));
  EXPECT_GT(recycled_bytes(), held);
  Bytes again = take_body(200000 + 1000);  // a little longer still fits the rounded capacity
  EXPECT_EQ(again.data(), where);
  EXPECT_EQ(again.size(), 201000u);
  // 201000 bytes fit the 262144 reserved for the first request, so the buffer leaves the store and
  // the held capacity is back where it was.
  EXPECT_EQ(recycled_bytes(), held);
  const Bytes copy = copy_bytes(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  EXPECT_EQ(std::string(copy.begin(), copy.end()), "abcdef");

  struct Case {
    std::size_t size;
    bool kept;
  };
  // Both limits are inclusive and apply to capacity. A size of 1024 * 1024 is exactly 16 steps and
  // is kept; one byte more rounds up to 17 steps and is over the limit.
  for (const Case& c : {Case{kRecycledBody - 1, false}, Case{kRecycledBody, true},
                        Case{1024 * 1024, true}, Case{1024 * 1024 + 1, false}}) {
    SCOPED_TRACE(c.size);
    Bytes body = take_body(c.size);
    // Read after take_body, since taking a buffer out may itself lower the figure.
    const std::size_t before = recycled_bytes();
    recycle_body(std::move(body));
    EXPECT_EQ(recycled_bytes() > before, c.kept);
    // The returned temporary is destroyed rather than recycled, so its capacity leaves the store
    // and does not affect the next case.
    if (c.kept) (void)take_body(c.size);  // take it out again
  }

  // Many bodies given back at once: the store holds no more than its bound.
  std::vector<Bytes> many;
  // All 40 are taken before any goes back, so they are separate buffers. Together they make 10 MiB
  // against a bound of 4 MiB, and the surplus is freed.
  for (int i = 0; i < 40; ++i) many.push_back(take_body(256 * 1024));
  for (auto& b : many) recycle_body(std::move(b));
  EXPECT_LE(recycled_bytes(), kRecycledBytes);
  // A buffer is turned away only when it would pass the bound, so the store ends up less than one
  // 256 KiB buffer short of it, or full.
  EXPECT_GE(recycled_bytes(), kRecycledBytes - 256 * 1024);
  recycle_body(std::move(again));
}

}  // namespace
}  // namespace zorvik::sarnix
