// The padding scheme, the packets the AnyTLS client writes and its frame
// reader, over an in-memory pipe whose far end is scripted.
#include "outbound/anytls/anytls.hpp"
#include "outbound/anytls/padding.hpp"

#include "common/crypto/bytes.hpp"
#include "common/io/pipe_stream.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::anytls {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDefaultMd5 = "7df74b934eefa19f64e3b331b1172562";

PaddingFactory parse(std::string_view text) {
  auto f = PaddingFactory::from_scheme(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f ? std::move(*f) : PaddingFactory();
}

TEST(AnytlsPadding, DefaultSchemeParsesWithItsDigest) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 184u);
  auto f = parse(kDefaultPaddingScheme);
  EXPECT_EQ(f.stop(), 10u);
  EXPECT_EQ(f.md5(), kDefaultMd5);
  EXPECT_EQ(Bytes(f.raw_scheme()), Bytes(kDefaultPaddingScheme.begin(), kDefaultPaddingScheme.end()));
  std::string flat(kDefaultPaddingScheme);
  for (auto at = flat.find("    "); at != std::string::npos; at = flat.find("    "))
    flat.erase(at, 4);
  EXPECT_NE(parse(flat).md5(), kDefaultMd5);

  for (int round = 0; round < 200; ++round) {
    auto p0 = f.generate_record_payload_sizes(0);
    ASSERT_EQ(p0.size(), 1u);
    EXPECT_GE(p0[0], 22);
    EXPECT_LE(p0[0], 58);
    auto p2 = f.generate_record_payload_sizes(2);
    ASSERT_EQ(p2.size(), 5u);
    EXPECT_TRUE(p2[0] >= 480 && p2[0] <= 1050) << p2[0];
    EXPECT_EQ(p2[1], -1);
    EXPECT_TRUE(p2[2] >= 200 && p2[2] <= 580) << p2[2];
    EXPECT_EQ(p2[3], -1);
    EXPECT_TRUE(p2[4] >= 400 && p2[4] <= 880) << p2[4];
  }
  EXPECT_TRUE(f.generate_record_payload_sizes(10).empty());
}

TEST(AnytlsPadding, StopValues) {
  struct Case {
    std::string text;
    std::string error;  // empty: stop 7
  };
  const Case cases[] = {
      {"stop=7", ""},
      {"stop=+7", ""},
      {"  stop  =  7  \r\n1=1-2", ""},
      {"stop=1\nstop=7", ""},
      {"stop=-1", "invalid 'stop' value"},
      {"stop=", "invalid 'stop' value"},
      {"stop=4294967296", "invalid 'stop' value"},
      {"stop=x", "invalid 'stop' value"},
      {"0=1-2\nstopp=3", "missing 'stop' in padding scheme"},
      {"", "missing 'stop' in padding scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = PaddingFactory::from_scheme(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error();
      EXPECT_EQ(f->stop(), 7u);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(parse("stop=4294967295").stop(), 4294967295u);
}

TEST(AnytlsPadding, ItemsYieldSizesOrNothing) {
  struct Case {
    std::string items;
    std::int32_t lo, hi;  // the one size expected; lo > hi means none
  };
  const Case cases[] = {
      {"300-100", 100, 300}, {"100-300", 100, 300}, {"5-5", 5, 5},  {" 10 - 20 ", 10, 20},
      {"+3-+3", 3, 3},       {"0-10", 1, 0},        {"10", 1, 0},   {"a-b", 1, 0},
      {"10-20-30", 1, 0},    {"-5-10", 1, 0},       {"x", 1, 0},    {"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    auto f = parse("stop=5\n3=" + c.items);
    for (int round = 0; round < 50; ++round) {
      auto sizes = f.generate_record_payload_sizes(3);
      if (c.lo > c.hi) {
        EXPECT_TRUE(sizes.empty());
      } else {
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_GE(sizes[0], c.lo);
        EXPECT_LE(sizes[0], c.hi);
      }
    }
  }
  // Spaces around the key, "=" and items; CRLF lines; a later key wins.
  auto f = parse("stop=5\r\n  3 =  10-20 , c \r\n4=1-1\r\n4=2-2");
  auto sizes = f.generate_record_payload_sizes(3);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_TRUE(sizes[0] >= 10 && sizes[0] <= 20);
  EXPECT_EQ(sizes[1], -1);
  EXPECT_EQ(f.generate_record_payload_sizes(4), std::vector<std::int32_t>{2});
  // Invalid UTF-8 is replaced for parsing; the digest is of the bytes given.
  const Bytes odd = {'s', 't', 'o', 'p', '=', '1', '\n', 0xff, '=', '1'};
  auto g = PaddingFactory::from_scheme(odd);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->raw_scheme(), odd);
}

struct Frame {
  std::uint8_t cmd;
  std::uint32_t stream;
  Bytes data;
};

// Splits bytes into frames; fails the test on a partial frame.
std::vector<Frame> frames_of(const Bytes& b, std::size_t from = 0) {
  std::vector<Frame> out;
  std::size_t at = from;
  while (at < b.size()) {
    if (b.size() - at < 7) {
      ADD_FAILURE() << "partial frame header";
      break;
    }
    const std::size_t len = (std::size_t(b[at + 5]) << 8) | b[at + 6];
    if (b.size() - at < 7 + len) {
      ADD_FAILURE() << "partial frame";
      break;
    }
    const std::uint32_t stream = (std::uint32_t(b[at + 1]) << 24) | (b[at + 2] << 16) |
                                 (b[at + 3] << 8) | b[at + 4];
    out.push_back({b[at], stream, Bytes(b.begin() + at + 7, b.begin() + at + 7 + len)});
    at += 7 + len;
  }
  return out;
}

Bytes frame(Command cmd, const std::string& data, std::uint32_t stream = 1) {
  Bytes out;
  EXPECT_TRUE(FrameCodec::encode(cmd, stream, crypto::as_bytes(data), out));
  return out;
}

TEST(AnytlsPackets, AuthenticationAndFirstPacket) {
  const auto def = parse(kDefaultPaddingScheme);
  const Bytes pw_hash = {0x30, 0xc9, 0x52, 0xfa, 0xb1, 0x22, 0xc3, 0xf9, 0x75, 0x9f, 0x02,
                         0xa6, 0xd9, 0x5c, 0x37, 0x58, 0xb2, 0x46, 0xb4, 0xfe, 0xe2, 0x39,
                         0x95, 0x7b, 0x2d, 0x4f, 0xee, 0x46, 0xe2, 0x61, 0x70, 0xc4};
  for (int round = 0; round < 20; ++round) {
    auto a = AnyTlsStream::auth("pw", def);
    ASSERT_GE(a.size(), 34u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 32), pw_hash);
    const std::size_t p = (std::size_t(a[32]) << 8) | a[33];
    EXPECT_TRUE(p >= 22 && p <= 58) << p;
    EXPECT_EQ(a.size(), 34 + p);
  }
  EXPECT_EQ(AnyTlsStream::auth("pw", parse("stop=3\n0=c,10-10")).size(), 34u);

  auto first = AnyTlsStream::setting("agent/1", def, Address::domain("example.com", 443));
  ASSERT_TRUE(first.has_value());
  auto fs = frames_of(*first);
  ASSERT_EQ(fs.size(), 4u);
  EXPECT_EQ(fs[0].cmd, 4);
  EXPECT_EQ(fs[0].stream, 0u);
  std::string settings(fs[0].data.begin(), fs[0].data.end());
  EXPECT_EQ(settings, std::string("v=2\nclient=agent/1\npadding-md5=") + kDefaultMd5);
  EXPECT_EQ(fs[1].cmd, 1);
  EXPECT_EQ(fs[1].stream, 1u);
  EXPECT_TRUE(fs[1].data.empty());
  EXPECT_EQ(fs[2].cmd, 2);
  Bytes addr = {0x03, 11};
  addr.insert(addr.end(), {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb});
  EXPECT_EQ(fs[2].data, addr);
  EXPECT_EQ(fs[3].cmd, 0);
  EXPECT_TRUE(fs[3].data.size() >= 180 && fs[3].data.size() <= 460);
  EXPECT_EQ(fs[3].data, Bytes(fs[3].data.size(), 0));

  // No entry for packet 1: the padding frame is still there, empty.
  auto bare = AnyTlsStream::setting("a", parse("stop=1"), Address(SocketAddr::v4({1, 2, 3, 4}, 5)));
  ASSERT_TRUE(bare.has_value());
  auto bs = frames_of(*bare);
  ASSERT_EQ(bs.size(), 4u);
  EXPECT_EQ(bs[3].cmd, 0);
  EXPECT_TRUE(bs[3].data.empty());

  // A packet-1 size that no frame can hold (a server may send such a scheme)
  // pads to the most one frame carries, without allocating what it asks for.
  for (const char* scheme : {"stop=2\n1=70000-70000", "stop=2\n1=2147483647-2147483647"}) {
    auto big = AnyTlsStream::setting("a", parse(scheme), Address::domain("x", 1));
    ASSERT_TRUE(big.has_value()) << scheme;
    auto gs = frames_of(*big);
    ASSERT_EQ(gs.size(), 4u);
    EXPECT_EQ(gs[3].cmd, 0);
    EXPECT_EQ(gs[3].data.size(), 65535u) << scheme;
  }
  // A name too long to encode.
  auto long_name = AnyTlsStream::setting("a", def, Address::domain(std::string(256, 'n'), 1));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().kind(), ErrorKind::invalid_input);

  Bytes too_large;
  auto r = FrameCodec::encode(Command::data, 1, Bytes(65536), too_large);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "anytls frame too large: 65536 bytes");
  EXPECT_TRUE(too_large.empty());
}

struct Pipe {
  asio::io_context io;
  AnyStream client;
  AnyStream server;
  explicit Pipe(PipeOptions options = {.capacity = 1 << 20}) {
    auto [c, s] = make_pipe_pair(io.get_executor(), options);
    client = std::move(c);
    server = std::move(s);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = testing::run_step(io, std::move(op), std::chrono::seconds(10));
    return out ? std::move(*out) : T();
  }
  // Everything the server end can read now (the client end must be closed).
  Bytes drain() {
    return run([&]() -> asio::awaitable<Bytes> {
      Bytes all;
      for (int i = 0; i < 100000; ++i) {
        std::uint8_t buf[4096];
        auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        all.insert(all.end(), buf, buf + n);
        if (ec) break;
      }
      co_return all;
    }());
  }
};

asio::awaitable<Result<std::size_t>> write_some(AnyStream& s, Bytes data) {
  auto [ec, n] = co_await s.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
  if (ec) co_return to_error(ec);
  co_return n;
}

TEST(AnytlsPackets, WritesPadOnlyWhileTheSchemeApplies) {
  // Fixed sizes make every packet exact: packet 2 aims for 100 bytes, packet 3
  // starts with a check mark, packet 4 aims for 27 = 20 + 7 (an empty padding
  // frame), packet 5 and on are past stop.
  Pipe p;
  auto scheme = std::make_shared<const PaddingFactory>(
      parse("stop=6\n2=100-100\n3=c,500-500\n4=27-27\n5=10-10"));
  AnyStream s = AnyStream::make_impl<AnyTlsStream>(std::move(p.client), scheme);
  auto* impl = dynamic_cast<AnyTlsStream*>(s.get());
  struct Step {
    std::size_t write;
    bool heartbeat_before;
    std::size_t returned;
    std::vector<std::pair<std::uint8_t, std::size_t>> frames;  // command, data length
  };
  const Step steps[] = {
      {10, false, 10, {{2, 10}, {0, 76}}},     // packet 2: 17 + 83 = 100 bytes
      {5, true, 5, {{2, 5}}},                  // packet 3: check mark, no heartbeat yet
      {13, false, 13, {{2, 13}, {0, 0}}},      // packet 4: 20 + 7
      {2000, false, 2000, {{2, 2000}}},        // packet 5: data alone is over 10
      {0, false, 0, {{2, 0}, {9, 0}}},         // packet 6: past stop, the pending heartbeat
      {100000, true, 65535, {{2, 65535}, {9, 0}}},
      {1, false, 1, {{2, 1}}},
  };
  std::vector<std::pair<std::uint8_t, std::size_t>> expected;
  for (const Step& st : steps) {
    if (st.heartbeat_before) {
      // The read side sets the flag when a heartbeat request arrives; a data
      // frame after it lets the read return.
      Bytes req = frame(Command::heart_request, "");
      const Bytes d = frame(Command::data, "x");
      req.insert(req.end(), d.begin(), d.end());
      p.run([&]() -> asio::awaitable<int> {
        co_await asio::async_write(p.server, asio::buffer(req), as_tuple(use_awaitable));
        std::uint8_t one[1];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(one), as_tuple(use_awaitable));
        co_return static_cast<int>(n);
      }());
      EXPECT_TRUE(impl->heartbeat_pending());
    }
    auto n = p.run(write_some(s, Bytes(st.write, 0x5a)));
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, st.returned);
    expected.insert(expected.end(), st.frames.begin(), st.frames.end());
  }
  EXPECT_EQ(impl->packet_counter(), 2u + std::size(steps));
  s.close();
  auto fs = frames_of(p.drain());
  std::vector<std::pair<std::uint8_t, std::size_t>> got;
  for (const Frame& f : fs) {
    got.emplace_back(f.cmd, f.data.size());
    EXPECT_EQ(f.stream, 1u);
    if (f.cmd == 0) {
      EXPECT_EQ(f.data, Bytes(f.data.size(), 0));
    }
    if (f.cmd == 2) {
      EXPECT_EQ(f.data, Bytes(f.data.size(), 0x5a));
    }
  }
  EXPECT_EQ(got, expected);
}

Bytes counting(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

TEST(AnytlsPackets, LargeWritesSurviveShortInnerWrites) {
  // Past the padding phase a large data frame goes out partly from the
  // caller's memory; an inner stream that takes a few hundred bytes per call
  // must still see every frame whole and in order.
  Pipe p({.capacity = 1 << 20, .max_transfer = 777});
  AnyStream s = AnyStream::make_impl<AnyTlsStream>(
      std::move(p.client), std::make_shared<const PaddingFactory>(parse("stop=0")));
  const std::size_t sizes[] = {1, 16376, 16377, 16378, 40000, 65535, 65536, 100000};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    Bytes data = counting(sizes[i], static_cast<std::uint8_t>(i));
    auto n = p.run(write_some(s, data));
    ASSERT_TRUE(n.has_value()) << n.error();
    ASSERT_EQ(*n, std::min<std::size_t>(sizes[i], 65535));
    data.resize(*n);
    sent.push_back(std::move(data));
  }
  s.close();
  const auto fs = frames_of(p.drain());
  ASSERT_EQ(fs.size(), sent.size());
  for (std::size_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].cmd, 2);
    EXPECT_EQ(fs[i].stream, 1u);
    EXPECT_TRUE(fs[i].data == sent[i]) << "frame " << i;
  }
}

TEST(AnytlsPackets, CancelledWriteKeepsItsPacketForTheNextCall) {
  // The pipe takes 4096 bytes, so a 60000-byte write stops inside its packet.
  // Cancelled there, the packet stays with the stream: the next call finishes
  // it (answering with its count) even though the first caller's memory has
  // been reused meanwhile.
  Pipe p({.capacity = 4096});
  AnyStream s = AnyStream::make_impl<AnyTlsStream>(
      std::move(p.client), std::make_shared<const PaddingFactory>(parse("stop=0")));
  const Bytes original = counting(60000, 3);
  Bytes data = original;
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> first;
  s.async_write_some(asio::buffer(data),
                     asio::bind_cancellation_slot(
                         cancel.slot(), [&](boost::system::error_code ec, std::size_t) { first = ec; }));
  p.io.restart();
  for (int i = 0; i < 1000 && p.io.poll() > 0; ++i) {
  }
  ASSERT_FALSE(first.has_value()) << "the write should wait for the reader";
  cancel.emit(asio::cancellation_type::terminal);
  p.io.restart();
  for (int i = 0; i < 1000 && !first; ++i) p.io.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, asio::error::operation_aborted);
  std::fill(data.begin(), data.end(), 0xee);

  Bytes received;
  auto n = p.run([&]() -> asio::awaitable<Result<std::size_t>> {
    // Drain the server end while the stream writes.
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100000; ++i) {
        std::uint8_t buf[4096];
        auto [ec, got] = co_await p.server.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        received.insert(received.end(), buf, buf + got);
        if (ec) co_return;
      }
    }, asio::detached);
    auto finished = co_await write_some(s, Bytes(10, 0x11));
    if (!finished) co_return finished;
    auto next = co_await write_some(s, Bytes(10, 0x22));
    if (!next) co_return next;
    if (*next != 10) co_return Error(ErrorKind::other, "second write lost bytes");
    co_return finished;
  }());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, original.size());
  // The last bytes may still be on their way to the drain.
  p.run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 2000 && received.size() < (7 + 60000) + (7 + 10); ++i) {
      asio::steady_timer t(p.io, std::chrono::milliseconds(1));
      co_await t.async_wait(as_tuple(use_awaitable));
    }
    co_return 0;
  }());
  s.close();
  const auto fs = frames_of(received);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_TRUE(fs[0].data == original);
  EXPECT_EQ(fs[1].data, Bytes(10, 0x22));
}

TEST(AnytlsReader, DemultiplexesServerFrames) {
  Pipe p;
  AnyStream s = AnyStream::make_impl<AnyTlsStream>(
      std::move(p.client), std::make_shared<const PaddingFactory>(parse(kDefaultPaddingScheme)));
  auto* impl = dynamic_cast<AnyTlsStream*>(s.get());
  const std::string new_scheme = "stop=3\n0=1-1";
  Bytes script;
  for (const Bytes& f : {frame(Command::data, "ab"), frame(Command::data, ""),
                         frame(Command::heart_request, ""), frame(Command(42), "junk"),
                         frame(Command::syn_ack, ""), frame(Command::update_padding_scheme, new_scheme),
                         frame(Command::update_padding_scheme, "no stop here"),
                         frame(Command::data, std::string(70, 'c')), frame(Command::fin, ""),
                         frame(Command::data, "after fin")}) {
    script.insert(script.end(), f.begin(), f.end());
  }
  auto got = p.run([&]() -> asio::awaitable<Result<std::string>> {
    // The script goes out a few bytes at a time, so frames arrive in pieces.
    for (std::size_t at = 0; at < script.size(); at += 5) {
      const std::size_t n = std::min<std::size_t>(5, script.size() - at);
      co_await asio::async_write(p.server, asio::buffer(script.data() + at, n),
                                 as_tuple(use_awaitable));
    }
    std::string all;
    for (int i = 0; i < 1000; ++i) {
      char buf[16];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec == asio::error::eof) co_return all;
      if (ec) co_return to_error(ec);
      if (n == 0) co_return Error(ErrorKind::other, "empty read before the end");
      all.append(buf, n);
    }
    co_return Error(ErrorKind::other, "no end");
  }());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "ab" + std::string(70, 'c'));
  EXPECT_TRUE(impl->heartbeat_pending());
  // The update is the current scheme now; the bad one changed nothing.
  EXPECT_EQ((*PaddingFactory::breed())->stop(), 3u);
  ASSERT_TRUE(PaddingFactory::replace_default(crypto::as_bytes(kDefaultPaddingScheme)));
  EXPECT_EQ((*PaddingFactory::breed())->md5(), kDefaultMd5);
}

TEST(AnytlsReader, LargeFramesReachScatteredReadsWhole) {
  // Data is read straight into the caller's buffers once a frame's header is
  // in; such a read must stop at the frame's end, so the next header is
  // never taken for data. Two buffers per read, short inner reads.
  Pipe p({.capacity = 1 << 20, .max_transfer = 1000});
  AnyStream s = AnyStream::make_impl<AnyTlsStream>(
      std::move(p.client), std::make_shared<const PaddingFactory>(parse("stop=0")));
  Bytes script;
  Bytes expected;
  const std::size_t sizes[] = {1, 4089, 4090, 65535, 9, 65535};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const Bytes data = counting(sizes[i], static_cast<std::uint8_t>(i));
    Bytes f;
    ASSERT_TRUE(FrameCodec::encode(Command::data, 1, data, f));
    script.insert(script.end(), f.begin(), f.end());
    const Bytes hb = frame(Command::heart_request, "");
    script.insert(script.end(), hb.begin(), hb.end());
    expected.insert(expected.end(), data.begin(), data.end());
  }
  const Bytes fin = frame(Command::fin, "");
  script.insert(script.end(), fin.begin(), fin.end());
  auto got = p.run([&]() -> asio::awaitable<Result<Bytes>> {
    co_await asio::async_write(p.server, asio::buffer(script), as_tuple(use_awaitable));
    Bytes all;
    std::vector<std::uint8_t> a(3000);
    std::vector<std::uint8_t> b(70000);
    for (int i = 0; i < 10000; ++i) {
      const std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(a), asio::buffer(b)};
      auto [ec, n] = co_await s.async_read_some(bufs, as_tuple(use_awaitable));
      if (ec == asio::error::eof) co_return all;
      if (ec) co_return to_error(ec);
      const std::size_t in_a = std::min(n, a.size());
      all.insert(all.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(in_a));
      all.insert(all.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n - in_a));
    }
    co_return Error(ErrorKind::other, "no end");
  }());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(*got == expected);
}

TEST(AnytlsReader, FailsOnAlertAndOnAnEndInsideAFrame) {
  struct Case {
    const char* name;
    Bytes script;
    ErrorKind kind;
    std::string text;  // empty: a clean end of stream
    std::string data_before_end = "";
  };
  Bytes cut = frame(Command::data, "abcdef");
  cut.resize(9);
  const Case cases[] = {
      {"alert", frame(Command::alert, "go away"), ErrorKind::interrupted,
       "failed to read data from inner stream"},
      {"end inside a frame", cut, ErrorKind::unexpected_eof,
       "anytls stream closed in the middle of a frame", "ab"},
      {"end inside a header", Bytes{2, 0, 0}, ErrorKind::unexpected_eof,
       "anytls stream closed in the middle of a frame"},
      {"end between frames", frame(Command::padding, "pp"), ErrorKind::other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    AnyStream s = AnyStream::make_impl<AnyTlsStream>(
        std::move(p.client), std::make_shared<const PaddingFactory>(parse("stop=1")));
    auto r = p.run([&]() -> asio::awaitable<Result<std::size_t>> {
      co_await asio::async_write(p.server, asio::buffer(c.script), as_tuple(use_awaitable));
      co_await p.server.async_shutdown(as_tuple(use_awaitable));
      // Data of a cut frame may come first; the read after it must fail.
      std::string got;
      for (int i = 0; i < 100; ++i) {
        char buf[16];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) {
          EXPECT_EQ(got, c.data_before_end);
          co_return to_error(ec);
        }
        if (n == 0) break;
        got.append(buf, n);
      }
      co_return got.size();
    }());
    ASSERT_FALSE(r.has_value());
    if (c.text.empty()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);  // asio's end of stream
    } else {
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

// Each failed connect step is the outbound error AnyTlsErr with its own text
// and nothing of the underlying error: the server end gone before the
// authentication, and a server that takes the authentication and then goes
// away. (A packet-1 size no frame can hold is padded at the cap instead; see
// the padding tests.)
TEST(AnytlsConnect, FailedStepsAreOutboundErrorsWithTheirTexts) {
  struct Case {
    const char* name;
    std::string_view scheme;
    std::size_t pipe_capacity;
    bool close_at_once;  // else: read the 34-byte authentication, then close
    std::string text;
  };
  const Case cases[] = {
      {"authentication not written", kDefaultPaddingScheme, 1 << 20, true,
       "anytls  protocal innner err:send auth failed,err:"},
      {"first packet not written", "stop=3\n0=c", 34, false,
       "anytls  protocal innner err:send setting failed,err:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(PaddingFactory::replace_default(crypto::as_bytes(c.scheme)));
    Pipe p(PipeOptions{.capacity = c.pipe_capacity});
    if (c.close_at_once) p.server.close();
    auto r = p.run([&]() -> asio::awaitable<Result<AnyStream>> {
      if (!c.close_at_once) {
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
              std::array<std::uint8_t, 34> auth{};
              co_await asio::async_read(p.server, asio::buffer(auth), as_tuple(use_awaitable));
              p.server.close();
            },
            asio::detached);
      }
      co_return co_await AnytlsCodec::connect(std::move(p.client), "pw", "agent",
                                              Address::domain("example.com", 443));
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  ASSERT_TRUE(PaddingFactory::replace_default(crypto::as_bytes(kDefaultPaddingScheme)));
}

}  // namespace
}  // namespace zorvik::anytls
