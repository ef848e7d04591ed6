// The record framing both ShadowTLS versions share after the handshake: each
// write becomes exactly one record (built whole, kept across a suspension and
// reported only once fully written); reads take records off the stream below
// and hand each to the version, which drops it, delivers (part of) its body or
// fails the stream.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/io/any_stream.hpp"

namespace zorvik::shadowtls {

class RecordProtocol {
 public:
  virtual ~RecordProtocol() = default;

  // Builds one whole record (header included) into `out` from the first bytes
  // of `data`; returns how many data bytes it carries.
  virtual std::size_t frame(const ConstBufferArray& data, std::vector<std::uint8_t>& out) = 0;

  struct Verdict {
    enum class What : std::uint8_t { drop, deliver, fail } what = What::drop;
    std::size_t offset = 0;  // deliver: where the data starts in the body
    boost::system::error_code error;
  };
  // One received record: its 5-byte header, then `body_len` body bytes. The
  // body may be changed in place.
  virtual Verdict accept(std::uint8_t* record, std::size_t body_len) = 0;
};

// `ex` is the connection's executor (its strand), on which reads answered
// from the buffer complete; none: the executor of `inner`.
AnyStream make_record_stream(AnyStream inner, std::unique_ptr<RecordProtocol> protocol,
                             std::optional<boost::asio::any_io_executor> ex = std::nullopt);

}  // namespace zorvik::shadowtls
