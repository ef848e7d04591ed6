// A stream layer whose work lives in a shared core: the core owns the stream
// beneath it (`inner`, an AnyStream) and runs reads and writes; this shell hands
// them over, and passes shutdown, close and the socket descriptor straight to
// the stream beneath. The core is shared so that operations in flight keep it
// alive after the shell is gone.
//
// Core needs: `AnyStream inner`, `start_read(const MutableBufferArray&, IoHandler)`
// and `start_write(const ConstBufferArray&, IoHandler)`.
#pragma once

#include "common/io/any_stream.hpp"

#include <memory>
#include <utility>

namespace zorvik {

template <class Core>
class LayerStream : public StreamInterface {
 public:
  explicit LayerStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LayerStream() override { core_->inner.close(); }

  boost::asio::any_io_executor get_executor() override { return core_->inner.get_executor(); }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    core_->start_read(buffers, std::move(handler));
  }
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    core_->start_write(buffers, std::move(handler));
  }
  void async_shutdown(ShutdownHandler handler) override {
    core_->inner.async_shutdown(std::move(handler));
  }
  void close() noexcept override { core_->inner.close(); }
  int native_handle() noexcept override { return core_->inner.native_handle(); }

 protected:
  std::shared_ptr<Core> core_;
};

}  // namespace zorvik
