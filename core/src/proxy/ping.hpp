// The latency probe of a line: a real proxied TCP connection through the
// line's outbound to a connectivity-check web server, timed over plain
// HTTP/1.1 requests for "/generate_204". The routing rules are not asked:
// the probe always goes through the given outbound.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/outbound_conf.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::ping {

// The engine's probe target: the host of the build's ping endpoint, port 80
// unless the endpoint names one.
Address default_probe_target();

// The probe request for `host`, sent unchanged on every exchange.
std::string probe_request(std::string_view host);

// Times the probe exchanges on an open stream. `start` is when the
// connection set-up began: the first duration covers set-up and the first
// exchange. When the first response has a known length and does not ask to
// close, a second request is timed on its own and is the result; any
// failure of that second exchange falls back to the first duration.
boost::asio::awaitable<Result<std::chrono::nanoseconds>> measure_on_stream(
    AnyStream& stream, std::string_view host, std::chrono::steady_clock::time_point start);

// Connects through the outbound to `probe` and measures. No time limit of
// its own: the caller bounds it.
boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping_tcp_with_context(
    std::shared_ptr<const Context> context, const OutboundConf& outbound,
    Address probe = default_probe_target());

// The delay the ping task reports: the measurement in whole milliseconds,
// -1 when it failed, 0 when `limit` expired first.
boost::asio::awaitable<std::int32_t> ping_delay_ms(
    std::shared_ptr<const Context> context, const OutboundConf& outbound,
    Address probe = default_probe_target(),
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zorvik::ping
