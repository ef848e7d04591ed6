// A byte stream over one lwIP TCP connection, for connections that lwIP accepted on an
// interface (lwip_core.hpp).
//
// `attach` runs inside the accept callback (the lwIP lock held) and takes the connection over
// at once, so nothing lwIP receives before the owner starts reading is lost: received segments
// are kept (the receive window reopens only as they are read), sends wait while lwIP's send
// buffer is full and resume on lwIP's sent and poll callbacks. Every lwIP call holds the lwIP
// lock; completions are posted to the operation's own executor, so the stream may be used
// from any thread while lwIP's callbacks run on another.
//
// Dropping the stream detaches it from the connection: when its sending side was shut down
// before, lwIP finishes the close by itself (FIN already sent); otherwise the connection is
// aborted and the application gets a reset.
#pragma once

#include "common/io/any_stream.hpp"

#include <memory>

struct tcp_pcb;

namespace zorvik::lwip {

class TcpConnection;

// Takes `pcb` over (callbacks, Nagle off). Call with the lwIP lock held, from the accept
// callback. The handle is later turned into a stream with `make_tcp_stream`; dropping the
// handle unused aborts the connection.
std::shared_ptr<TcpConnection> attach(tcp_pcb* pcb);

// The stream over an attached connection; its operations complete on their handler's
// executor, `executor` being the stream's own.
AnyStream make_tcp_stream(std::shared_ptr<TcpConnection> connection,
                          boost::asio::any_io_executor executor);

// Aborts an attached connection that will never become a stream (lock not held).
void abort(const std::shared_ptr<TcpConnection>& connection);

}  // namespace zorvik::lwip
