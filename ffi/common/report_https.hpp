// The HTTP client of the traffic reports: one PUT per call on a connection
// of its own, the whole exchange (name lookup included) under one time
// limit, the server certificate verified against the system trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace zorvik {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// PUT `body` to `url` (http or https); completes within `limit`. A failure
// carries the reporting interface's own text: "network,e:<client error>"
// before a reply head arrived, "get date" for a body that could not be read.
// Only a reply with status 200 to 299 reads its body.
boost::asio::awaitable<Result<HttpReply, std::string>> https_put(
    std::string url, std::string body, std::chrono::steady_clock::duration limit);

}  // namespace zorvik
