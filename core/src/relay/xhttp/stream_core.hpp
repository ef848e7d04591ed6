// The inside of an XHTTP stream, shared by the HTTP/2 and HTTP/3 openers: the
// download side (a response body), the upload side (a streaming request body)
// or the packet-up uploader, and the counts and connections the stream holds.
// Everything here runs on the stream's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "relay/xhttp/pool.hpp"
#include "relay/xhttp/stream.hpp"

namespace zorvik::xhttp::detail {

// A response body read as the stream's download.
class DownloadSide {
 public:
  virtual ~DownloadSide() = default;
  // 0: the end of the body (or an empty buffer).
  virtual boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer b) = 0;
  virtual void cancel() = 0;
};

// A streaming request body carrying the stream's upload.
class UploadSide {
 public:
  virtual ~UploadSide() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer b) = 0;
  // Ends the body. Idempotent.
  virtual void shutdown() = 0;
  virtual bool shut() const noexcept = 0;
  // Resets the request (the stream went before its upload ended).
  virtual void cancel() = 0;
};

struct PacketUp;

// Starts the packet-up uploader on `strand`.
std::shared_ptr<PacketUp> start_packet_up(const boost::asio::any_io_executor& strand,
                                          PacketPoster poster, std::uint32_t max_post,
                                          std::uint32_t interval_ms);

struct StreamCore {
  std::unique_ptr<DownloadSide> reader;
  std::unique_ptr<UploadSide> writer;
  std::shared_ptr<PacketUp> packet_up;
  Counter up_active;
  Counter down_active;
  // Connections the stream keeps open while it lives.
  std::vector<std::shared_ptr<const void>> held;

  ~StreamCore();
  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer b);
  boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer b);
  void shutdown();
  void close();
};

}  // namespace zorvik::xhttp::detail
