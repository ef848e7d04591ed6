// The engine output of the exported library: each message's text goes to the
// host's out_msg() as an engine string that the host frees.
#pragma once

#include "runtime/runtime_msg.hpp"

namespace zorvik {

class NativeOutMsg final : public RuntimeMsgOutput {
 public:
  boost::asio::awaitable<Result<void>> output(RuntimeMsg msg) override;
  boost::asio::awaitable<Result<void>> start() override;
};

}  // namespace zorvik
