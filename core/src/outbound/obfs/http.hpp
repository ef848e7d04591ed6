// HTTP obfuscation: the start of a connection dressed as an HTTP/1.1 WebSocket upgrade. The
// first write goes out as the body of a GET request with upgrade headers; the first read skips
// the server's response head (everything up to the first blank line). After that bytes pass
// through unchanged in both directions.
#pragma once

#include "common/io/any_stream.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace zorvik::obfs {

// Settings of the layer: the Host header and the request target, used as configured.
struct ObfsLayer {
  std::string host;
  std::string url;
};

// Largest response head (with any bytes behind it read in the same go) before the stream fails.
inline constexpr std::size_t kMaxResponseHead = 1024;

enum class ObfsError : int {
  response_too_large = 1,  // "obfs response too large"
  response_too_short,      // "obfs response too short"
};

const boost::system::error_category& obfs_error_category() noexcept;
boost::system::error_code make_error_code(ObfsError e) noexcept;

class ObfsHttpStream {
 public:
  // Forms the request head (random User-Agent version drawn here); sends nothing.
  static AnyStream wrap(AnyStream inner, const ObfsLayer& layer);
};

}  // namespace zorvik::obfs

template <>
struct boost::system::is_error_code_enum<zorvik::obfs::ObfsError> : std::true_type {};
