// The engine's output messages and the two interfaces the runtime talks
// through: the output that hands texts to the host, and the reporting
// interface that accounts traffic with the service.
#pragma once

#include "app/traffic_counters.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace zorvik {

namespace msg {
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Started {
  friend bool operator==(const Started&, const Started&) = default;
};
struct ChangeLine {
  std::string line;
  friend bool operator==(const ChangeLine&, const ChangeLine&) = default;
};
struct Flow {
  std::int64_t id = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  friend bool operator==(const Flow&, const Flow&) = default;
};
struct Sync {
  std::int64_t id = 0;
  std::int64_t flow = 0;
  std::int64_t pflow = 0;
  friend bool operator==(const Sync&, const Sync&) = default;
};
struct Ping {
  std::string tag;
  std::int32_t delay = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Tracking {
  std::string scope;
  std::string value;
  friend bool operator==(const Tracking&, const Tracking&) = default;
};
struct Terminal {
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
}  // namespace msg

// One output message. Every text form ends in "|" so that the host can carry
// several texts joined and split them again; fields are written as they are,
// without escaping.
struct RuntimeMsg {
  std::variant<msg::Connected, msg::Started, msg::ChangeLine, msg::Flow, msg::Sync, msg::Ping,
               msg::Tracking, msg::Terminal>
      value;

  std::string text() const;

  friend bool operator==(const RuntimeMsg&, const RuntimeMsg&) = default;
};

// Where messages go. Implementations accept calls from any worker thread.
class RuntimeMsgOutput {
 public:
  virtual ~RuntimeMsgOutput() = default;
  // Delivers one message; completes once the message has been handed on.
  virtual boost::asio::awaitable<Result<void>> output(RuntimeMsg msg) = 0;
  // Run once when the output is registered.
  virtual boost::asio::awaitable<Result<void>> start() = 0;
};

// The service-side accounting of proxied traffic (see the control loop).
class RuntimeInterface {
 public:
  virtual ~RuntimeInterface() = default;
  // Remaining quota of the account, KiB; 0 means used up.
  virtual std::int64_t remain_flow() = 0;
  // The Sync message for `total` bytes carried since the set-up.
  virtual RuntimeMsg sync_flow_msg(std::uint64_t total) = 0;
  virtual boost::asio::awaitable<Result<std::string>> report_flow_consume(std::int64_t line,
                                                                          std::uint64_t total) = 0;
  virtual boost::asio::awaitable<Result<std::string>> report_trace(std::int32_t type,
                                                                   std::string text) = 0;
};

}  // namespace zorvik
