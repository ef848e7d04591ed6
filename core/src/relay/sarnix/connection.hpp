// A running session as the relay chain holds it (SarnixConnection), the layer that builds
// sessions over a dialled leaf (SarnixLayer), and the pooled path that hands out sub-streams of
// one long-lived session per outbound.
//
// A SarnixConnection is shared by reference counting between a pool slot and every sub-stream
// opened on it; the last release aborts the session's driver (its transport closes, its
// sub-streams' waiting operations fail).
//
// Pool: a slot (an async mutex around an optional SarnixPoolState) serves at most
// `max_streams_per_connection` sub-streams per session and no session older than
// `max_connection_age`; a session that no longer opens streams is replaced without the caller
// seeing it. A rebuild (dial, inner layer, handshake, session) runs under the slot's lock
// within 5 s ("sarnix connection rebuild timed out", kind timed out); later callers wait for it.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "common/io/async_mutex.hpp"
#include "relay/leaf/leaf.hpp"
#include "relay/sarnix/session.hpp"
#include "relay/spec/relay_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::sarnix {

// The first value is 1; every new connection takes the next.
extern std::atomic<std::uint64_t> NEXT_CONNECTION_ID;

// How long one pooled rebuild may take.
inline constexpr std::chrono::seconds kRebuildTimeout{5};
// Rebuilds one acquisition may run when fresh sessions keep refusing streams.
inline constexpr int kMaxRebuilds = 3;

// Opens sub-streams on a session.
class Control {
 public:
  explicit Control(Session session) : session_(std::move(session)) {}
  boost::asio::awaitable<Result<StreamHandle, Error>> open_stream() const {
    return session_.open_stream();
  }

 private:
  Session session_;
};

class SarnixConnection {
 public:
  // Starts the session's driver; takes the next connection id.
  explicit SarnixConnection(Session session);
  ~SarnixConnection();  // aborts the driver
  SarnixConnection(const SarnixConnection&) = delete;
  SarnixConnection& operator=(const SarnixConnection&) = delete;

  // A sub-stream, or an error of kind other with the multiplexer's text ("Session shutdown",
  // "Go away message from the other side", "No more stream ids to issue").
  boost::asio::awaitable<Result<StreamHandle>> open_stream() const;

  std::uint64_t id() const noexcept { return id_; }
  Clock::time_point created_at() const noexcept { return created_at_; }
  const Session& session() const noexcept { return session_; }

 private:
  std::uint64_t id_;
  Session session_;
  Control control_;
  Clock::time_point created_at_;
};

// What a pool slot holds between two acquisitions.
struct SarnixPoolState {
  std::uint64_t opened = 0;
  std::shared_ptr<SarnixConnection> connection;
  Clock::time_point created_at;
};

// A sub-stream and the connection that keeps its session running.
struct SarnixStream {
  StreamHandle stream;
  std::shared_ptr<SarnixConnection> connection;

  // The sub-stream as a relay stream that holds the connection.
  AnyStream into_any_stream() &&;
};

class SarnixLayer {
 public:
  // The layer of a chain's Sarnix settings; fails as SarnixSpec::effective does.
  static Result<SarnixLayer> from_spec(const SarnixSpec& spec);

  // Inner layer (none, TLS, REALITY, ShadowTLS), handshake, session and driver over a dialled
  // leaf. No time limit of its own beyond the inner layer's.
  boost::asio::awaitable<Result<std::shared_ptr<SarnixConnection>>> new_session(AnyStream leaf) const;

  // The non-pooled path: a session of its own for one sub-stream.
  boost::asio::awaitable<Result<AnyStream>> wrap_stream(AnyStream leaf) const;

  // A sub-stream of the slot's pooled session (see the top of this file).
  boost::asio::awaitable<Result<SarnixStream>> acquire(AsyncMutex& mutex,
                                                        std::shared_ptr<SarnixPoolState>& state,
                                                        const ContextDialer& dialer) const;

  const SessionConfig& session_config() const noexcept { return config_; }
  SessionConfig& session_config() noexcept { return config_; }
  // The clock of the pool's age check; tests move it on.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Limit of one rebuild (kRebuildTimeout unless a test shortens it).
  void set_rebuild_timeout(Clock::duration d) { rebuild_timeout_ = d; }

 private:
  SarnixInner inner_;
  std::string psk_;
  std::vector<std::string> route_;
  std::uint32_t padding_min_ = 64;
  std::uint32_t padding_max_ = 512;
  std::uint64_t max_streams_per_connection_ = 128;
  Clock::duration max_connection_age_ = std::chrono::seconds(1800);
  SessionConfig config_;
  std::function<Clock::time_point()> now_;
  Clock::duration rebuild_timeout_ = kRebuildTimeout;

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  boost::asio::awaitable<Result<std::shared_ptr<SarnixConnection>>> rebuild(
      const ContextDialer& dialer) const;
};

}  // namespace zorvik::sarnix
