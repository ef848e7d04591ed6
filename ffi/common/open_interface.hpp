// The reporting interface the bridge registers at set-up: it keeps the
// account's quota, builds the host's Sync figures, and reports consumed
// traffic and traces to the service's REST API (bodies and replies under the
// payload cipher).
#pragma once

#include "ffi/common/surface_env.hpp"
#include "runtime/runtime_msg.hpp"

#include <zorvik/build_settings.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint8_t, N> scramble(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^
                                       static_cast<std::uint8_t>(
                                           settings::payload_key[i % settings::payload_key.size()]));
  }
  return out;
}
}  // namespace detail

// The two report paths, kept scrambled with the payload key so that they do
// not sit in the program as plain text.
inline constexpr auto kReportFlowPathStored =
    detail::scramble<settings::report_flow_path.size()>(settings::report_flow_path);
inline constexpr auto kReportTracePathStored =
    detail::scramble<settings::report_trace_path.size()>(settings::report_trace_path);

// Restores a scrambled text: byte i XOR byte (i mod 32) of the payload key.
std::string str_encrypt(std::span<const std::uint8_t> stored);

// "{base without trailing '/'}{path}".
std::string report_url(std::string_view base, std::string_view path);

// One report endpoint of the service.
struct ReportEndpoint {
  std::string base;
  Device device;
  std::int64_t uid = 0;
};

class OpenInterface final : public RuntimeInterface {
 public:
  struct Options {
    // Whole Unix seconds; none for a clock before the epoch.
    std::function<std::optional<std::int64_t>()> unix_now;
    std::chrono::steady_clock::duration request_limit = std::chrono::seconds(3);
  };

  static constexpr std::uint64_t kReportThreshold = 512000;  // bytes
  static constexpr std::int64_t kReportSpacing = 200;        // seconds

  OpenInterface(UserInfo user, Device device, std::string host);
  OpenInterface(UserInfo user, Device device, std::string host, Options options);

  std::int64_t remain_flow() override;
  RuntimeMsg sync_flow_msg(std::uint64_t total) override;
  boost::asio::awaitable<Result<std::string>> report_flow_consume(std::int64_t line,
                                                                  std::uint64_t total) override;
  boost::asio::awaitable<Result<std::string>> report_trace(std::int32_t type,
                                                           std::string text) override;

  std::int64_t flow() const noexcept { return flow_.load(std::memory_order_relaxed); }
  std::int64_t pflow() const noexcept { return pflow_.load(std::memory_order_relaxed); }
  std::uint64_t reported_total() const noexcept {
    return reported_.load(std::memory_order_relaxed);
  }

 private:
  std::int64_t uid_;
  std::atomic<std::int64_t> flow_;
  std::atomic<std::int64_t> pflow_;
  std::atomic<std::uint64_t> reported_{0};
  std::atomic<std::int64_t> last_attempt_{0};
  ReportEndpoint consume_;
  ReportEndpoint trace_;
  Options options_;
};

}  // namespace zorvik
