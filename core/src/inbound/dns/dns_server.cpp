/*
 * Moves DNS queries from sockets to the shared resolver and the replies back. The receive and
 * accept loops take a count from the shared State before they spawn a task, and the Count travels
 * into that task, so the slot returns when the coroutine ends by whatever path. Tasks and loops
 * hold shared pointers to what they use, which lets them outlast the DnsServer. Closing sets a
 * flag in State and then closes the sockets; the loops test that flag after each wait, before
 * touching members again.
 */
#include "inbound/dns/dns_server.hpp"

#include "common/io/event_loops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>

namespace zorvik::local_dns {
namespace asio = boost::asio;
using asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so the loops can test them as
// ordinary values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Keeps a lasting receive or accept error from turning its loop into a busy spin.
constexpr auto kErrorPause = std::chrono::seconds(1);
// Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut on receipt.
constexpr std::size_t kUdpBuffer = 65536;

awaitable<void> pause(asio::any_io_executor ex) {
  asio::steady_timer timer(ex, kErrorPause);
  co_await timer.async_wait(kTuple);
}

// The socket was closed or the wait cancelled: the loop is over.
bool got_cancelled(const Error& e) {
  return e.raw_os_error() == ECANCELED || e.raw_os_error() == EBADF ||
         e.kind() == ErrorKind::interrupted;
}

// Holds one count of a shared counter; gives it back when it goes.
using Counter = std::shared_ptr<std::atomic<std::size_t>>;
class Count {
 public:
  explicit Count(Counter counter) noexcept : counter_(std::move(counter)) {}
  // Moving empties the source's pointer, so of all the objects a count passes through only the
  // last one gives it back.
  Count(Count&&) noexcept = default;
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  Count& operator=(Count&&) = delete;
  ~Count() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  Counter counter_;
};

// Takes one count when the counter is below `limit`.
std::optional<Count> try_take(const Counter& counter, std::size_t limit) {
  std::size_t now = counter->load();
  while (now < limit) {
    // A failed exchange reloads `now`, and the limit is tested again. With limit 3 and a count of
    // 2, two threads may both try 2 to 3: one wins, the other reads 3 and gets nothing.
    if (counter->compare_exchange_weak(now, now + 1)) return Count(counter);
  }
  return std::nullopt;
}

// Parameters are taken by value because the coroutine outlives the loop iteration that spawned it.
// The unnamed Count keeps the slot through both the lookup and the send.
awaitable<void> handle_udp_packet(dns::Message request, asio::ip::udp::endpoint peer,
                                  std::shared_ptr<sys::UdpSocket> socket,
                                  std::shared_ptr<const LocalDnsResolver> resolver, Count /*held*/) {
  auto reply = co_await resolver->resolve(request);
  if (!reply) co_return;
  // The whole reply in one datagram, whatever its size: never truncated.
  auto wire = dns::encode(*reply);
  if (!wire) co_return;
  (void)co_await socket->send_to(*wire, peer);
}

// The held Count is the connection's slot; a lookup slot is taken separately for each query, so an
// idle connection uses none.
awaitable<void> handle_tcp_stream(sys::TcpStream stream,
                                  std::shared_ptr<const LocalDnsResolver> resolver,
                                  Counter in_flight,
                                  std::size_t max_in_flight,
                                  std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                  std::chrono::steady_clock::duration idle, Count /*held*/) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    // The length, under the idle limit: a client that sends nothing more
    // does not keep its connection for ever.
    std::array<std::uint8_t, 2> length{};
    asio::steady_timer timer(ex, idle);
    // Whichever finishes first cancels the other: index 0 is the read, index 1 the timer. The
    // limit covers both length bytes together, not each one.
    auto head = co_await (asio::async_read(stream, asio::buffer(length), kTuple) ||
                          timer.async_wait(kTuple));
    if (head.index() == 1) co_return;
    if (std::get<0>(std::get<0>(head))) co_return;  // end of stream or error
    // Bytes 0x01 0x2c give 256 + 44 = 300. Two bytes cannot exceed 65535, which bounds the buffer.
    const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
    buffer.resize(size);
    // The body gets a fresh limit of its own, not what the length left over.
    timer.expires_after(idle);
    auto body = co_await (asio::async_read(stream, asio::buffer(buffer), kTuple) ||
                          timer.async_wait(kTuple));
    if (body.index() == 1) co_return;
    if (std::get<0>(std::get<0>(body))) co_return;  // short frame
    auto request = dns::parse(buffer);
    if (!request) co_return;
    auto count = try_take(in_flight, max_in_flight);
    if (!count) {
      dropped->fetch_add(1);
      co_return;
    }
    auto reply = co_await resolver->resolve(*request);
    // Returned before the write, so a client slow to read its reply ties up only its connection
    // slot.
    count.reset();
    if (!reply) co_return;
    auto frame = frame_tcp_reply(*reply);
    if (!frame) co_return;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*frame), kTuple);
    if (ec || n != frame->size()) co_return;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tcp_reply(const dns::Message& reply) {
  // Room for the largest message lets the encoder write straight behind the prefix; the excess is
  // trimmed at the end.
  std::vector<std::uint8_t> out(2 + dns::max_message_size);
  auto n = dns::encode_into(reply, std::span<std::uint8_t>(out).subspan(2));
  if (!n) return n.error();
  // Without this check the casts below would drop the high bits: 78000 would be announced as
  // 12464.
  if (*n > 0xffff) return Error(ErrorKind::invalid_input, "dns reply too long for tcp");
  out[0] = static_cast<std::uint8_t>(*n >> 8);
  out[1] = static_cast<std::uint8_t>(*n & 0xff);
  out.resize(2 + *n);
  return out;
}

DnsServer::DnsServer(std::optional<sys::TcpListener> tcp, std::optional<sys::UdpSocket> udp,
                     std::shared_ptr<const LocalDnsResolver> resolver, Settings settings)
    : resolver_(std::move(resolver)), settings_(settings) {
  // An absent transport stays a null pointer, which is what run(), close() and the endpoint
  // getters test.
  if (tcp) tcp_ = std::make_shared<sys::TcpListener>(std::move(*tcp));
  if (udp) udp_ = std::make_shared<sys::UdpSocket>(std::move(*udp));
}

DnsServer::~DnsServer() { close(); }

void DnsServer::close() {
  // Set before the sockets close, so a loop woken by the closing finds the flag and returns
  // success, not the socket's error.
  state_->closed = true;
  boost::system::error_code ignored;
  if (tcp_) tcp_->acceptor().close(ignored);
  if (udp_) udp_->socket().close(ignored);
}

std::optional<asio::ip::udp::endpoint> DnsServer::udp_endpoint() const {
  if (!udp_) return std::nullopt;
  auto ep = udp_->local_addr();
  if (!ep) return std::nullopt;
  return *ep;
}

std::optional<asio::ip::tcp::endpoint> DnsServer::tcp_endpoint() const {
  if (!tcp_) return std::nullopt;
  auto ep = tcp_->local_addr();
  if (!ep) return std::nullopt;
  return *ep;
}

awaitable<Result<void>> DnsServer::run() {
  if (tcp_ && udp_) {
    // Errors are returned as values, so the first loop to return, even with a failure, cancels the
    // other and decides the result.
    auto first = co_await (run_udp() || run_tcp());
    co_return first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  }
  if (udp_) co_return co_await run_udp();
  if (tcp_) co_return co_await run_tcp();
  co_return Result<void>{};
}

awaitable<Result<void>> DnsServer::run_udp() {
  auto ex = co_await asio::this_coro::executor;
  // Local copies let a loop that is waiting when the server is destroyed wake up and leave without
  // reading members.
  auto socket = udp_;
  auto state = state_;
  // One buffer for the server's life; each datagram is parsed straight from
  // it and only the parsed message goes to its task.
  std::vector<std::uint8_t> buffer(kUdpBuffer);
  for (;;) {
    auto got = co_await socket->recv_from(buffer);
    if (state->closed) co_return Result<void>{};
    if (!got) {
      if (got_cancelled(got.error())) co_return got.error();
      co_await pause(ex);
      if (state->closed) co_return Result<void>{};
      continue;
    }
    auto& [n, peer] = *got;
    // Only the first n bytes belong to this datagram; the rest may be left from earlier ones.
    auto request = dns::parse(std::span<const std::uint8_t>(buffer.data(), n));
    if (!request) continue;
    // This pointer aims at the counter but shares ownership of the whole State, so a late task can
    // still give its count back.
    auto count = try_take(Counter(state, &state->in_flight), settings_.max_in_flight);
    if (!count) {
      state->dropped.fetch_add(1);
      continue;
    }
    // The empty completion handler discards an exception, so a failing query ends only its own
    // task.
    asio::co_spawn(ex,
                   handle_udp_packet(std::move(*request), peer, socket, resolver_,
                                     std::move(*count)),
                   [](std::exception_ptr) {});
  }
}

awaitable<Result<void>> DnsServer::run_tcp() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = tcp_;
  auto state = state_;
  // The counters live as long as any connection task.
  auto in_flight = Counter(state, &state->in_flight);
  auto connections = Counter(state, &state->connections);
  auto dropped = std::shared_ptr<std::atomic<std::uint64_t>>(state, &state->dropped);
  for (;;) {
    auto accepted = co_await listener->accept_on(io::connection_executor(ex));
    if (state->closed) co_return Result<void>{};
    if (!accepted) {
      if (got_cancelled(accepted.error())) co_return accepted.error();
      co_await pause(ex);
      if (state->closed) co_return Result<void>{};
      continue;
    }
    auto connection = try_take(connections, settings_.max_in_flight);
    if (!connection) {
      state->dropped.fetch_add(1);
      continue;  // the stream closes here
    }
    auto& stream = accepted->first;
    // Read before the spawn call, since argument evaluation order is unspecified and the stream
    // might already be moved from.
    const auto conn_ex = stream.get_executor();
    asio::co_spawn(conn_ex,
                   handle_tcp_stream(std::move(stream), resolver_, in_flight,
                                     settings_.max_in_flight, dropped, settings_.tcp_idle,
                                     std::move(*connection)),
                   [](std::exception_ptr) {});
  }
}

}  // namespace zorvik::local_dns
