// The client session against a peer written here from the wire layout (it shares nothing with
// the frame codec): frames are built and parsed byte by byte.
#include "relay/sarnix/session.hpp"

#include "common/io/pipe_stream.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace zorvik::sarnix {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using zorvik::testing::run_coro;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Raw {
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> body;
};

std::vector<std::uint8_t> raw(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                              std::uint32_t length, std::vector<std::uint8_t> body = {}) {
  std::vector<std::uint8_t> out = {0x73, type, static_cast<std::uint8_t>(flags >> 8),
                                   static_cast<std::uint8_t>(flags)};
  for (std::uint32_t v : {id, length}) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<std::uint8_t> data_frame(std::uint16_t flags, std::uint32_t id, std::size_t n,
                                     std::uint8_t fill = 'x') {
  return raw(0, flags, id, static_cast<std::uint32_t>(n), std::vector<std::uint8_t>(n, fill));
}

// The peer's end of the transport.
struct Peer {
  AnyStream s;

  awaitable<std::optional<Raw>> frame() {
    std::array<std::uint8_t, 12> h{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), kTuple);
    if (ec) co_return std::nullopt;
    EXPECT_EQ(h[0], 0x73);
    Raw f;
    f.type = h[1];
    f.flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    f.id = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
    f.length = (std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) | (std::uint32_t{h[10]} << 8) | h[11];
    if (f.type == 0) {
      f.body.resize(f.length);
      auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(f.body), kTuple);
      if (ec2) co_return std::nullopt;
    }
    co_return f;
  }
  // The next frame that is not a data frame (data is counted in `skipped`).
  awaitable<std::optional<Raw>> control(std::size_t* skipped = nullptr) {
    for (;;) {
      auto f = co_await frame();
      if (!f || f->type != 0) co_return f;
      if (skipped) *skipped += f->length;
    }
  }
  awaitable<void> send(const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return;
  }
};

class SarnixSession : public ::testing::Test {
 protected:
  Session start(SessionConfig config = {}) {
    auto [client, server] = make_pipe_pair(io.get_executor(), PipeOptions{4 << 20});
    peer.s = std::move(server);
    session_ = Session::new_client(std::move(client), std::move(config));
    spawn_driver(session_);
    return session_;
  }
  // Runs the test's body, then ends the session so that nothing is left running.
  template <class F>
  void run(F body) {
    run_coro(io, [&]() -> awaitable<void> {
      co_await body();
      session_.abort();
    }, 60s);
  }

  asio::io_context io;
  Peer peer;
  Session session_;
};

awaitable<StreamHandle> open(const Session& session) {
  auto r = co_await session.open_stream();
  EXPECT_TRUE(r) << (r ? "" : text(r.error()));
  co_return r ? std::move(*r) : StreamHandle();
}

awaitable<std::string> read_all(const StreamHandle& h, std::size_t want) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < want) {
    auto n = co_await h.read_some(asio::buffer(buf));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

TEST_F(SarnixSession, OpensWritesReadsAndClosesStreams) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    auto b = co_await open(session);
    EXPECT_EQ(a.id(), 1u);
    EXPECT_EQ(b.id(), 3u);
    const std::array<std::uint32_t, 2> ids{1u, 3u};
    for (std::uint32_t id : ids) {
      auto syn = co_await peer.frame();
      CO_ASSERT_TRUE(syn);
      EXPECT_EQ(syn->type, 1);
      EXPECT_EQ(syn->flags, 1);  // SYN
      EXPECT_EQ(syn->id, id);
      EXPECT_EQ(syn->length, 1835008u);
    }
    auto w = co_await a.write_some(asio::buffer(std::string("hello")));
    EXPECT_EQ(w.value(), 5u);
    auto d = co_await peer.frame();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(d->type, 0);
    EXPECT_EQ(d->flags, 0);
    EXPECT_EQ(std::string(d->body.begin(), d->body.end()), "hello");

    co_await peer.send(raw(1, 2, 1, 0));  // ACK
    const std::string abc = "abc";
    co_await peer.send(raw(0, 0, 1, 3, std::vector<std::uint8_t>(abc.begin(), abc.end())));
    co_await peer.send(raw(1, 4, 1, 0));  // FIN
    EXPECT_EQ(co_await read_all(a, 100), "abc");
    EXPECT_EQ(a.state(), StreamState::RemoteClosed);
    // Half-closed by the peer: writing goes on.
    EXPECT_TRUE(co_await a.write_some(asio::buffer(std::string("more"))));
    EXPECT_TRUE(co_await a.close());
    EXPECT_EQ(a.state(), StreamState::Closed);
    EXPECT_TRUE(co_await a.close());  // a second close sends nothing more
    a = StreamHandle();               // dropping a closed stream sends nothing
    b = StreamHandle();               // dropping an open one resets it

    auto more = co_await peer.frame();
    CO_ASSERT_TRUE(more);
    EXPECT_EQ(more->body.size(), 4u);
    auto fin = co_await peer.frame();
    CO_ASSERT_TRUE(fin);
    EXPECT_EQ(fin->type, 1);
    EXPECT_EQ(fin->flags, 4);
    EXPECT_EQ(fin->id, 1u);
    auto rst = co_await peer.frame();
    CO_ASSERT_TRUE(rst);
    EXPECT_EQ(rst->flags, 8);
    EXPECT_EQ(rst->id, 3u);
    EXPECT_EQ(session.stats().streams, 0u);
  });
}

TEST_F(SarnixSession, SmallestWindowAnnouncesNothing) {
  SessionConfig config;
  config.max_stream_window_size = 262144;
  auto session = start(config);
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    auto syn = co_await peer.frame();
    CO_ASSERT_TRUE(syn);
    EXPECT_EQ(syn->flags, 1);
    EXPECT_EQ(syn->length, 0u);
  });
}

// A writer without credit waits, and the peer's window update wakes it although nobody reads
// the stream.
TEST_F(SarnixSession, WriterResumesOnWindowUpdateWithNoReadOutstanding) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    (void)co_await peer.frame();  // SYN
    std::vector<std::uint8_t> payload(300000, 'p');
    auto first = co_await a.write_some(asio::buffer(payload));
    EXPECT_EQ(first.value(), 262144u);

    std::promise<std::size_t> second;
    auto got = second.get_future();
    asio::co_spawn(io, [&]() -> awaitable<void> {
      auto n = co_await a.write_some(asio::buffer(payload.data() + 262144, 300000 - 262144));
      second.set_value(n ? *n : 0);
    }, asio::detached);

    std::size_t seen = 0;
    while (seen < 262144) {
      auto f = co_await peer.frame();
      CO_ASSERT_TRUE(f);
      seen += f->body.size();
    }
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);  // no credit yet
    co_await peer.send(raw(1, 0, 1, 100000));
    auto rest = co_await peer.frame();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(rest->body.size(), 300000u - 262144u);
    EXPECT_EQ(got.get(), 300000u - 262144u);
  });
}

// One stream whose reader is stalled with 1 MiB unread does not hold up another stream of the
// same session, nor the window updates the other stream earns.
TEST_F(SarnixSession, StalledStreamDoesNotSlowAnother) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto stalled = co_await open(session);
    auto busy = co_await open(session);
    (void)co_await peer.frame();
    (void)co_await peer.frame();
    for (int i = 0; i < 16; ++i) co_await peer.send(data_frame(0, 1, 65536, 's'));
    // 1.5 MiB to the busy stream, in chunks of 64 KiB, with 1 MiB still unread on the other.
    for (int i = 0; i < 24; ++i) co_await peer.send(data_frame(0, 3, 65536, 'b'));
    const auto got = co_await read_all(busy, 24 * 65536);
    EXPECT_EQ(got.size(), 24u * 65536);
    auto update = co_await peer.frame();
    CO_ASSERT_TRUE(update);
    EXPECT_EQ(update->type, 1);
    EXPECT_EQ(update->id, 3u);
    EXPECT_GE(update->length, 1048576u);
    EXPECT_EQ(session.stats().buffered_bytes, 1048576u);
    // The stalled stream still has all of its bytes.
    EXPECT_EQ((co_await read_all(stalled, 1048576)).size(), 1048576u);
  });
}

// Reading the byte-stream view with small buffers: the bytes come in order, credit goes back
// only for bytes the reader has taken (what was sent and not yet read never exceeds the
// window, however much of it waits ahead on the reader's side), and it keeps flowing, so a
// peer that sends only within its window moves three windows.
TEST_F(SarnixSession, ByteStreamViewReadsAheadWithinTheWindow) {
  constexpr std::size_t kWindow = 2097152, kFrame = 65536, kTotal = 3 * kWindow;
  auto session = start();
  run([&]() -> awaitable<void> {
    auto h = co_await open(session);
    auto syn = co_await peer.frame();
    CO_ASSERT_TRUE(syn);
    EXPECT_EQ(syn->length, kWindow - INITIAL_STREAM_WINDOW);
    AnyStream s = std::move(h).into_any_stream(nullptr);
    std::size_t sent = 0;
    bool peer_done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      std::size_t credit = kWindow;
      while (sent < kTotal) {
        if (credit < kFrame) {
          auto f = co_await peer.control();
          if (!f) co_return;
          if (f->type == 1 && f->id == 1) credit += f->length;
          continue;
        }
        co_await peer.send(data_frame(0, 1, kFrame, static_cast<std::uint8_t>(sent / kFrame)));
        sent += kFrame;
        credit -= kFrame;
      }
      peer_done = true;
    }, asio::detached);
    std::array<std::uint8_t, 1000> buf{};
    std::size_t got = 0, unread_most = 0;
    while (got < kTotal) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      CO_ASSERT_TRUE(!ec) << ec.message();
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<std::uint8_t>((got + i) / kFrame)) {
          ADD_FAILURE() << "byte " << got + i << " out of order";
          co_return;
        }
      }
      got += n;
      unread_most = std::max(unread_most, sent - got);
    }
    EXPECT_TRUE(peer_done);
    // The window, and the quarter of it the reader's side has taken.
    EXPECT_LE(unread_most, kWindow + kWindow / 4);
  });
}

// The reader's side reads a large hand-over in small pieces: the credit for what it has taken
// goes back to the peer before it comes to the end of the hand-over, once half the window is
// free. Frames of a third of the window make each hand-over one whole frame (more than the
// quarter whose credit goes back at once), and the reader stops partway through the second.
TEST_F(SarnixSession, ByteStreamViewGivesCreditBackWhileReadingAhead) {
  constexpr std::size_t kWindow = 2097152, kFrame = kWindow / 3, kStopAt = 1300000;
  auto session = start();
  run([&]() -> awaitable<void> {
    auto h = co_await open(session);
    (void)co_await peer.frame();  // SYN, the window raised to 2 MiB
    AnyStream s = std::move(h).into_any_stream(nullptr);
    for (int i = 0; i < 3; ++i) co_await peer.send(data_frame(0, 1, kFrame));
    std::optional<Raw> update;
    bool peer_done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      update = co_await peer.frame();
      peer_done = true;
    }, asio::detached);
    std::array<std::uint8_t, 1000> buf{};
    std::size_t got = 0;
    while (got < kStopAt) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      CO_ASSERT_TRUE(!ec) << ec.message();
      got += n;
    }
    asio::steady_timer tick(io);
    for (int i = 0; i < 1000 && !peer_done; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(update) << "no window update after " << got << " bytes read";
    EXPECT_EQ(update->type, 1);
    EXPECT_EQ(update->id, 1u);
    EXPECT_GE(update->length, kWindow / 2);
    // Never credit for bytes not read, beyond the quarter of the window the reader's side took.
    EXPECT_LE(update->length, got + kWindow / 4);
  });
}

// Writing the byte-stream view in small pieces: most writes spend credit taken earlier without
// a trip to the session, yet what reaches the peer never exceeds what it granted, comes in
// order, and the FIN comes after the last byte. The peer grants more only once all of its
// credit is spent, so the writer keeps running dry and waiting for it.
TEST_F(SarnixSession, ByteStreamViewWritesOnLeasedCreditWithinTheWindow) {
  constexpr std::size_t kTotal = 1000000, kPiece = 1000, kGrant = 100000;
  auto session = start();
  run([&]() -> awaitable<void> {
    auto h = co_await open(session);
    (void)co_await peer.frame();  // SYN
    AnyStream s = std::move(h).into_any_stream(nullptr);
    bool wrote_all = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      std::vector<std::uint8_t> piece(kPiece);
      for (std::size_t at = 0; at < kTotal;) {
        for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<std::uint8_t>((at + i) % 251);
        std::size_t off = 0;
        while (off < kPiece) {
          auto [ec, n] = co_await s.async_write_some(asio::buffer(piece.data() + off, kPiece - off),
                                                     kTuple);
          CO_ASSERT_TRUE(!ec) << ec.message();
          off += n;
        }
        at += kPiece;
      }
      auto [ec] = co_await s.async_shutdown(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      wrote_all = true;
    }, asio::detached);
    std::size_t got = 0, granted = INITIAL_STREAM_WINDOW, frames = 0;
    bool fin = false;
    while (!fin) {
      auto f = co_await peer.frame();
      CO_ASSERT_TRUE(f);
      if (f->type == 0) {
        ++frames;
        for (std::size_t i = 0; i < f->body.size(); ++i) {
          if (f->body[i] != static_cast<std::uint8_t>((got + i) % 251)) {
            ADD_FAILURE() << "byte " << got + i << " out of order";
            co_return;
          }
        }
        got += f->body.size();
        CO_ASSERT_TRUE(got <= granted) << "sent beyond the peer's window";
        if (got == granted) {
          granted += kGrant;
          co_await peer.send(raw(1, 0, 1, kGrant));
        }
      } else if (f->type == 1 && (f->flags & 4)) {
        fin = true;
      }
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_GE(frames, kTotal / kPiece);
    EXPECT_TRUE(wrote_all);
  });
}

// The peer resets a stream while its writer holds leased credit: the writes after the reset
// fail (broken pipe) instead of being taken, once the reset has been seen.
TEST_F(SarnixSession, ByteStreamViewWriteFailsAfterTheResetWithCreditLeft) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto h = co_await open(session);
    (void)co_await peer.frame();  // SYN
    AnyStream s = std::move(h).into_any_stream(nullptr);
    std::array<std::uint8_t, 100> b{};
    auto [ec, n] = co_await s.async_write_some(asio::buffer(b), kTuple);
    CO_ASSERT_TRUE(!ec);
    EXPECT_EQ(n, b.size());
    co_await peer.send(raw(1, 8, 1, 0));  // RST
    // The reader sees the reset first, so the writer's side knows of it.
    std::array<std::uint8_t, 10> rb{};
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(rb), kTuple);
    EXPECT_EQ(rec, make_error_code(ErrorKind::connection_reset)) << rec.message();
    auto [wec, wn] = co_await s.async_write_some(asio::buffer(b), kTuple);
    EXPECT_EQ(wec, make_error_code(ErrorKind::broken_pipe)) << wec.message();
    EXPECT_EQ(wn, 0u);
  });
}

TEST_F(SarnixSession, WindowUpdatesComeAtHalfWindow) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    (void)co_await peer.frame();
    for (int i = 0; i < 16; ++i) co_await peer.send(data_frame(0, 1, 65536));
    EXPECT_EQ((co_await read_all(a, 512 * 1024)).size(), 512u * 1024);
    // Nothing due after half a MiB: the next frame the peer sees is the ping it provokes.
    co_await peer.send(raw(2, 1, 0, 42));
    auto pong = co_await peer.frame();
    CO_ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, 2);
    EXPECT_EQ(pong->flags, 2);
    EXPECT_EQ(pong->length, 42u);
    EXPECT_EQ((co_await read_all(a, 512 * 1024)).size(), 512u * 1024);
    auto update = co_await peer.frame();
    CO_ASSERT_TRUE(update);
    EXPECT_EQ(update->type, 1);
    EXPECT_EQ(update->flags, 0);
    EXPECT_EQ(update->length, 1048576u);
  });
}

// The credit for one stream's reads does not wait behind another stream's queued data: with
// 16 MiB of stream 1 queued behind a full transport, the window update for stream 3 comes out
// with the next write, long before the end of stream 1's data.
TEST_F(SarnixSession, WindowUpdateGoesAheadOfQueuedData) {
  constexpr std::size_t kUpload = 16 << 20, kPiece = 65536;
  auto session = start();
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    auto b = co_await open(session);
    (void)co_await peer.frame();  // SYN of 1
    (void)co_await peer.frame();  // SYN of 3
    co_await peer.send(raw(1, 0, 1, 2 * kUpload));
    std::vector<char> piece(kPiece, 'u');
    for (std::size_t sent = 0; sent < kUpload;) {
      auto n = co_await a.write_some(asio::buffer(piece));
      CO_ASSERT_TRUE(n) << n.error().message();
      sent += *n;
    }
    for (int i = 0; i < 16; ++i) co_await peer.send(data_frame(0, 3, kPiece));
    EXPECT_EQ((co_await read_all(b, 16 * kPiece)).size(), 16 * kPiece);
    std::size_t before = 0;
    auto update = co_await peer.control(&before);
    CO_ASSERT_TRUE(update);
    EXPECT_EQ(update->type, 1);
    EXPECT_EQ(update->id, 3u);
    EXPECT_EQ(update->length, 16 * kPiece);
    EXPECT_LT(before, kUpload / 2) << "the update waited behind stream 1's data";
  });
}

// Protocol violations on a stream: the stream fails, the session says go-away (code 1) and,
// with a write time-out of 0, ends right after.
TEST_F(SarnixSession, ProtocolViolationsEndInGoAway) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;
    std::string read_error;
  };
  const std::vector<Case> cases = {
      {"data beyond the window",
       [] {
         auto two = data_frame(0, 1, 200000);
         const auto more = data_frame(0, 1, 62145);
         two.insert(two.end(), more.begin(), more.end());
         return two;
       }(),
       "Received window was exceeded"},
      {"credit past 32 bits", raw(1, 0, 1, 4294967295u),
       "Received a frame with an invalid message type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context local;
    auto [client, server] = make_pipe_pair(local.get_executor(), PipeOptions{4 << 20});
    Peer p{std::move(server)};
    SessionConfig config;
    config.connection_write_timeout = 0s;
    config.max_stream_window_size = 262144;
    auto session = Session::new_client(std::move(client), config);
    spawn_driver(session);
    run_coro(local, [&]() -> awaitable<void> {
      auto a = co_await open(session);
      (void)co_await p.frame();
      co_await p.send(c.frame);
      auto away = co_await p.control();  // sent once the bad frame was routed
      CO_ASSERT_TRUE(away);
      EXPECT_EQ(away->type, 3);
      EXPECT_EQ(away->length, 1u);
      std::vector<char> buf(16);
      auto r = co_await a.read_some(asio::buffer(buf));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
      EXPECT_EQ(r.error().to_string(), c.read_error);
      auto w = co_await a.write_some(asio::buffer(std::string("x")));
      CO_ASSERT_TRUE(!w);
      EXPECT_EQ(w.error().to_string(), "The local is closed and data cannot be written.");
      EXPECT_TRUE(co_await session.wait_closed());
    });
  }
}

TEST_F(SarnixSession, PingsAndPeerStreams) {
  auto session = start();
  run([&]() -> awaitable<void> {
    co_await peer.send(raw(2, 1 | 2, 0, 7));  // SYN whatever else is set
    auto pong = co_await peer.frame();
    CO_ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, 2);
    EXPECT_EQ(pong->flags, 2);
    EXPECT_EQ(pong->length, 7u);

    // A stream the server opens is answered and reset at once.
    co_await peer.send(raw(1, 1, 2, 0));
    auto ack = co_await peer.frame();
    CO_ASSERT_TRUE(ack);
    EXPECT_EQ(ack->id, 2u);
    EXPECT_EQ(ack->flags, 2);
    auto rst = co_await peer.frame();
    CO_ASSERT_TRUE(rst);
    EXPECT_EQ(rst->id, 2u);
    EXPECT_EQ(rst->flags, 8);

    // Data for a stream that does not exist is dropped without an answer.
    co_await peer.send(data_frame(0, 99, 10));
    // A SYN naming a stream in use is a protocol error.
    auto a = co_await open(session);
    (void)co_await peer.frame();
    co_await peer.send(raw(1, 1, 1, 0));
    auto away = co_await peer.frame();
    CO_ASSERT_TRUE(away);
    EXPECT_EQ(away->type, 3);
    EXPECT_EQ(away->length, 1u);
    // This side's go-away refuses peer streams outright; own streams still work.
    co_await peer.send(raw(1, 1, 4, 0));
    auto refused = co_await peer.frame();
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, 4u);
    EXPECT_EQ(refused->flags, 8);
    EXPECT_TRUE(co_await a.write_some(asio::buffer(std::string("still"))));
    auto d = co_await peer.frame();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(d->body.size(), 5u);
  });
}

TEST_F(SarnixSession, ResetAfterDataDeliversTheDataFirst) {
  auto session = start();
  run([&]() -> awaitable<void> {
    auto a = co_await open(session);
    (void)co_await peer.frame();
    co_await peer.send(data_frame(0, 1, 10));
    co_await peer.send(raw(1, 8, 1, 0));
    co_await peer.send(data_frame(0, 1, 10));  // after the reset: not applied
    std::vector<char> buf(100);
    auto n = co_await a.read_some(asio::buffer(buf));
    EXPECT_EQ(n.value(), 10u);
    auto r = co_await a.read_some(asio::buffer(buf));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind(), ErrorKind::connection_reset);
    auto w = co_await a.write_some(asio::buffer(buf));
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().kind(), ErrorKind::broken_pipe);
  });
}

// The end of the session fails every waiting read and write, with the received bytes handed
// out first; later opens fail.
TEST_F(SarnixSession, SessionEndsFailWaitingOperations) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> last;  // what the peer sends before it stops
    bool close_transport;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"go-away from the server", raw(3, 0, 0, 5), false, true},
      {"transport ends between frames", {}, true, true},
      {"transport ends inside a frame", {0x73, 0, 0}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context local;
    auto [client, server] = make_pipe_pair(local.get_executor(), PipeOptions{4 << 20});
    Peer p{std::move(server)};
    auto session = Session::new_client(std::move(client), SessionConfig{});
    spawn_driver(session);
    run_coro(local, [&]() -> awaitable<void> {
      auto a = co_await open(session);
      (void)co_await p.frame();
      // A writer without credit and a reader, both waiting when the session ends.
      std::vector<std::uint8_t> big(262144 + 10, 'w');
      EXPECT_EQ((co_await a.write_some(asio::buffer(big))).value(), 262144u);
      std::promise<Result<std::size_t>> wrote, read;
      auto wf = wrote.get_future();
      auto rf = read.get_future();
      asio::co_spawn(local, [&]() -> awaitable<void> {
        wrote.set_value(co_await a.write_some(asio::buffer(big.data(), 10)));
      }, asio::detached);
      asio::co_spawn(local, [&]() -> awaitable<void> {
        std::vector<char> buf(10);
        read.set_value(co_await a.read_some(asio::buffer(buf)));
      }, asio::detached);
      co_await p.send(data_frame(0, 1, 3));
      if (!c.last.empty()) co_await p.send(c.last);
      if (c.close_transport) {
        co_await asio::post(local, asio::use_awaitable);
        p.s.close();
      }
      auto closed = co_await session.wait_closed();
      EXPECT_EQ(bool(closed), c.clean);
      for (int i = 0; i < 100 && (wf.wait_for(0s) != std::future_status::ready ||
                                  rf.wait_for(0s) != std::future_status::ready); ++i) {
        co_await asio::post(local, asio::use_awaitable);
      }
      CO_ASSERT_TRUE(wf.wait_for(0s) == std::future_status::ready);
      CO_ASSERT_TRUE(rf.wait_for(0s) == std::future_status::ready);
      auto w = wf.get();
      CO_ASSERT_TRUE(!w);
      EXPECT_EQ(w.error().kind(), ErrorKind::broken_pipe);
      EXPECT_EQ(w.error().to_string(), "Session shutdown");
      EXPECT_EQ(rf.get().value(), 3u);  // received before the end
      std::vector<char> rest(10);
      auto r = co_await a.read_some(asio::buffer(rest));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().to_string(), "Session shutdown");
      auto again = co_await session.open_stream();
      CO_ASSERT_TRUE(!again);
      EXPECT_EQ(again.error(), Error::SessionShutdown);
      if (c.name == "go-away from the server") {
        std::size_t skipped = 0;
        auto answer = co_await p.control(&skipped);
        CO_ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, 3);
        EXPECT_EQ(answer->length, 0u);
      }
    });
  }
}

// Keep-alive with a clock that moves on 20 s at every tick: a silent server is given up at the
// tick that finds its first ping 40 s old (the ping of the tick before, 20 s old, is not yet
// overdue); a server that answers is kept.
TEST_F(SarnixSession, KeepAliveGivesUpOnASilentServer) {
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answering" : "silent");
    asio::io_context local;
    auto [client, server] = make_pipe_pair(local.get_executor(), PipeOptions{4 << 20});
    Peer p{std::move(server)};
    auto fake = std::make_shared<Clock::time_point>(Clock::now());
    SessionConfig config;
    config.keepalive_interval = 50ms;
    config.now = [fake] {
      const auto t = *fake;
      *fake += 20s;
      return t;
    };
    auto session = Session::new_client(std::move(client), config);
    spawn_driver(session);
    run_coro(local, [&]() -> awaitable<void> {
      std::uint32_t expected = 1;
      for (; expected <= 4; ++expected) {
        auto ping = co_await p.frame();
        if (!ping) break;
        EXPECT_EQ(ping->type, 2);
        EXPECT_EQ(ping->flags, 1);
        EXPECT_EQ(ping->length, expected);
        if (!answer) continue;
        co_await p.send(raw(2, 2, 0, ping->length));
      }
      if (answer) {
        EXPECT_FALSE(session.stats().ended);
        session.abort();
        co_return;
      }
      EXPECT_EQ(expected, 3u);  // two pings, then the end
      auto closed = co_await session.wait_closed();
      CO_ASSERT_TRUE(!closed);
      EXPECT_EQ(closed.error().kind(), ErrorKind::timed_out);
    });
  }
}

// A session on one worker serves streams to callers on three others: each operation completes
// on its caller's own thread.
TEST(SarnixSessionThreads, CallersOnOtherWorkersCompleteOnTheirOwn) {
  asio::io_context home;
  auto [client, server] = make_pipe_pair(home.get_executor(), PipeOptions{4 << 20});
  auto session = Session::new_client(std::move(client), SessionConfig{});
  spawn_driver(session);
  // An echo peer on the session's worker: ACKs, echoes data, answers FIN with FIN.
  Peer p{std::move(server)};
  asio::co_spawn(home, [&]() -> awaitable<void> {
    for (;;) {
      auto f = co_await p.frame();
      if (!f) co_return;
      if (f->type == 1 && (f->flags & 1)) co_await p.send(raw(1, 2, f->id, 0));
      if (f->type == 0 && !f->body.empty()) {
        co_await p.send(raw(0, 0, f->id, f->length, f->body));
        co_await p.send(raw(1, 0, f->id, f->length));  // the credit back
      }
      if (f->flags & 4) co_await p.send(raw(1, 4, f->id, 0));
    }
  }, asio::detached);
  auto guard = asio::make_work_guard(home);
  std::thread home_thread([&] { home.run_for(60s); });

  constexpr int kWorkers = 3;
  // The callers' loops outlive their threads, as the engine's workers do: the
  // session's thread may still be inside its last post to a loop whose caller
  // has already finished.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int w = 0; w < kWorkers; ++w) loops.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      asio::io_context& mine = *loops[w];
      const auto me = std::this_thread::get_id();
      run_coro(mine, [&]() -> awaitable<void> {
        for (int round = 0; round < 20; ++round) {
          auto s = co_await open(session);
          EXPECT_EQ(std::this_thread::get_id(), me);
          const std::string msg(1000 + w * 100 + round, static_cast<char>('a' + w));
          std::size_t sent = 0;
          while (sent < msg.size()) {
            auto n = co_await s.write_some(asio::buffer(msg.data() + sent, msg.size() - sent));
            CO_ASSERT_TRUE(n);
            EXPECT_EQ(std::this_thread::get_id(), me);
            sent += *n;
          }
          EXPECT_TRUE(co_await s.close());
          const auto back = co_await read_all(s, msg.size() + 1);
          EXPECT_EQ(std::this_thread::get_id(), me);
          EXPECT_EQ(back, msg);
        }
        ok.fetch_add(1);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWorkers);
  session.abort();
  guard.reset();
  home_thread.join();
}

}  // namespace
}  // namespace zorvik::sarnix
