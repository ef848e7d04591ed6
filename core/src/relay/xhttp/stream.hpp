// XHTTP streams over HTTP/2: one proxied byte stream carried by the requests
// of its mode, seen by the protocol client above as an ordinary AnyStream.
//
//   packet-up   GET (download) + numbered POSTs carrying the upload
//   stream-up   GET (download) + one streaming POST (upload), one session id
//   stream-one  one streaming POST whose response body is the download
//
// Opening sends the first request(s) and returns; it waits for no response,
// so a refused request shows up as the error of the first read. The stream's
// own tasks (the packet-up uploader and its POSTs, the drain of the stream-up
// POST's response) run on a strand of the opener's executor; the HTTP/2
// connections themselves run on their own strands and may live on another
// loop (pooled connections).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "relay/h2/connection.hpp"
#include "relay/xhttp/conf.hpp"
#include "relay/xhttp/packet_up.hpp"
#include "relay/xhttp/pool.hpp"

namespace zorvik::xhttp {

// Holds one count of a pooled connection's `active` counter; dropping it
// takes the count back. `defuse` hands the counter over without doing so.
class ActiveStreamGuard {
 public:
  explicit ActiveStreamGuard(Counter counter) noexcept : counter_(std::move(counter)) {}
  ActiveStreamGuard(ActiveStreamGuard&& o) noexcept : counter_(std::move(o.counter_)) {}
  ActiveStreamGuard& operator=(ActiveStreamGuard&&) = delete;
  ~ActiveStreamGuard() {
    if (counter_) counter_->fetch_sub(1);
  }
  Counter defuse();

 private:
  Counter counter_;
};

// "404 Not Found"; "<unknown status code>" for a code without a phrase.
std::string status_text(unsigned status);

namespace detail {
struct StreamCore;
}

// An open XHTTP stream. Reads and writes run on the stream's strand; errors
// keep their texts here (an AnyStream carries only the kind).
class XhttpStream {
 public:
  XhttpStream(boost::asio::any_io_executor strand, std::shared_ptr<detail::StreamCore> core);
  XhttpStream(XhttpStream&&) noexcept = default;
  XhttpStream& operator=(XhttpStream&&) noexcept = default;
  ~XhttpStream();

  // 0 bytes: the end of the download (or an empty buffer).
  boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<Result<std::size_t>> write_some(boost::asio::const_buffer buffer);
  // Ends the upload: END_STREAM on a streaming POST, or the packet-up queue
  // closes (what is queued still goes out). Idempotent.
  void shutdown();

  AnyStream into_any_stream() &&;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<detail::StreamCore> core_;
};

// The packet-up POST sender: POSTs one numbered body and succeeds only on a
// 2xx answer.
using PacketPoster =
    std::function<boost::asio::awaitable<Result<void>>(std::uint64_t seq, std::vector<std::uint8_t> body)>;

// The HTTP/2 poster: on `conn`, with the upload settings and the session id;
// each POST counts one request in `requests`.
PacketPoster h2_poster(h2::Connection conn, std::shared_ptr<const XhttpConf> conf,
                       std::shared_ptr<const std::string> session_id, Counter requests);

// A packet-up upload alone (reads give end of stream), for any poster; the
// write half of packet-up streams. `ex` runs its tasks on a strand.
XhttpStream packet_up_writer(const boost::asio::any_io_executor& ex, PacketPoster poster,
                           std::uint32_t max_post_bytes, std::uint32_t min_interval_ms);

// The non-pooled path: one new HTTP/2 connection over `tls` for this stream.
// `auto_mode` is used when the settings leave the mode automatic (packet-up
// over TLS, stream-one over REALITY).
boost::asio::awaitable<Result<XhttpStream>> open_new(AnyStream tls, XhttpConf conf,
                                                   std::uint8_t auto_mode);

// The pooled path, on connections taken from (or registered in) the pools.
// Without a separate download connection `down` is the upload connection and
// `down_conf` the upload settings.
struct PooledOpen {
  h2::Connection up;
  h2::Connection down;
  XhttpConf up_conf;
  XhttpConf down_conf;
  Counter up_requests;
  ActiveStreamGuard up_guard;
  std::optional<ActiveStreamGuard> down_guard;
  bool over_reality = false;
  bool separate_download = false;
};
boost::asio::awaitable<Result<XhttpStream>> open_on(PooledOpen args);

// The HTTP/2 handshake with the XHTTP settings (2 MiB stream window, 4 MiB
// connection window). Failure: "xhttp h2 handshake failed: {}".
boost::asio::awaitable<Result<h2::Connection>> h2_handshake(AnyStream tls);

}  // namespace zorvik::xhttp
