/*
 * Measures the delay of an outbound by sending a small HTTP request through its relay and timing
 * the answer. ping_delay_ms races the whole probe against a timer; ping_tcp_with_context starts
 * the clock, connects and passes the stream to measure_on_stream. That function times the first
 * exchange from before the connect and, if the connection can be reused, sends the same request
 * again and prefers the second time, which leaves out connection setup. One LineReader serves both
 * answers, because it may already hold bytes beyond the part just parsed.
 */
#include "proxy/ping.hpp"

#include "proxy/auto_proxy_stream.hpp"

#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <variant>

namespace zorvik::ping {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first tuple element instead of being thrown, so the helpers below can
// turn them into Result values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A response line longer than this is not a probe answer; it ends the
// measurement rather than growing without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

// A buffered reader of 1024 bytes over the stream.
class LineReader {
 public:
  explicit LineReader(AnyStream& s) : s_(s) {}

  // One line up to and including LF (or what came before the end of the
  // stream); empty at the end of the stream.
  asio::awaitable<Result<std::string>> read_line() {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        auto r = co_await fill();
        if (!r) co_return r.error();
        if (*r == 0) co_return line;
      }
      const auto* begin = buf_.data() + pos_;
      const auto* stop = buf_.data() + end_;
      const auto* lf = std::find(begin, stop, std::uint8_t{'\n'});
      // Takes the LF along with the line, so even a blank line is non-empty and an empty string
      // can only mean the end of the stream.
      const auto* take_end = lf == stop ? stop : lf + 1;
      line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(take_end - begin));
      pos_ += static_cast<std::size_t>(take_end - begin);
      if (lf != stop) co_return line;
      // Checked only while no LF has been found. A line of 65536 bytes may still take one more
      // 1024-byte fill that ends it, so the longest line returned is 66560 bytes.
      if (line.size() > kMaxLine) co_return Error(ErrorKind::invalid_data, "probe line too long");
    }
  }

  // Reads and drops up to n bytes; fewer when the stream ends first.
  asio::awaitable<Result<void>> discard(std::uint64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        auto r = co_await fill();
        if (!r) co_return r.error();
        // A body cut short is not an error here, so the caller can still report the time it
        // measured.
        if (*r == 0) co_return Result<void>{};
      }
      const std::uint64_t take = std::min<std::uint64_t>(n, end_ - pos_);
      pos_ += static_cast<std::size_t>(take);
      n -= take;
    }
    co_return Result<void>{};
  }

 private:
  asio::awaitable<Result<std::size_t>> fill() {
    // Called only when the buffer is used up (pos_ == end_), so resetting both drops no unread
    // bytes. On end of stream or error they stay equal, and the buffer counts as empty.
    pos_ = end_ = 0;
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_), kTuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error::from_code(ec);
    end_ = n;
    co_return n;
  }

  AnyStream& s_;
  std::array<std::uint8_t, 1024> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<Result<void>> write_all(AnyStream& s, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto [ec, n] = co_await s.async_write_some(asio::buffer(data.data() + done, data.size() - done),
                                              kTuple);
    if (ec) co_return Error::from_code(ec);
    // A write that reports success with zero bytes would otherwise repeat this loop forever.
    if (n == 0) co_return Error(ErrorKind::write_zero);
    done += n;
  }
  co_return Result<void>{};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because tolower is undefined for negative values, which a plain char
           // above 0x7F can have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                      c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned decimal with an optional leading "+"; nothing when it does not
// parse or overflows.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  // from_chars accepts no plus sign, so one is removed first. "+12" gives 12, while "+", "-1" and
  // "12a" give nothing, the last because the whole text must be consumed.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::steady_clock::now() - t, std::chrono::steady_clock::duration::zero());
}

}  // namespace

Address default_probe_target() {
  const std::string_view endpoint = settings::ping_endpoint;
  if (auto a = Address::from_str(endpoint)) return *a;
  return Address::domain(std::string(endpoint), 80);
}

std::string probe_request(std::string_view host) {
  std::string r = "GET /generate_204 HTTP/1.1\r\nHost: ";
  r.append(host);
  r += "\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n";
  return r;
}

asio::awaitable<Result<std::chrono::nanoseconds>> measure_on_stream(
    AnyStream& stream, std::string_view host, std::chrono::steady_clock::time_point start) {
  const std::string request = probe_request(host);
  if (auto w = co_await write_all(stream, request); !w) co_return w.error();

  LineReader reader(stream);
  // Empty means the end of the body is unknown. The connection then cannot be reused, and the
  // first time is the result.
  std::optional<std::uint64_t> length;
  bool close_requested = false;
  bool status_line = true;
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) co_return line.error();
    if (line->empty()) co_return Error(ErrorKind::unexpected_eof);
    if (status_line) {
      status_line = false;
      // The token after the first space, up to the next space or the end of
      // the line (line end included, so "204\r\n" is not "204").
      const auto sp = line->find(' ');
      if (sp != std::string::npos) {
        const auto rest = std::string_view(*line).substr(sp + 1);
        const auto token = rest.substr(0, rest.find(' '));
        // These statuses carry no body, so the length is known without a header. A Content-Length
        // line that follows still replaces this zero.
        if (token == "204" || token == "304") length = 0;
      }
      continue;
    }
    const std::string_view l = trim(*line);
    if (l.empty()) break;
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = l.substr(0, colon);
    const auto value = trim(l.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      // A value that does not parse clears the length, even one set by the status line, and so
      // rules out the second request.
      length = parse_length(value);
    } else if (iequals(name, "Connection") && iequals(value, "close")) {
      close_requested = true;
    }
  }
  if (length) {
    // The body has to be consumed before the second request, or its bytes would be read as the
    // next status line.
    if (auto d = co_await reader.discard(*length); !d) co_return d.error();
  }
  const auto first = since(start);
  if (!length || close_requested) co_return first;

  const auto second_start = std::chrono::steady_clock::now();
  // From here on a failure no longer fails the probe: a server that drops the connection after one
  // answer still yields the first time.
  if (auto w = co_await write_all(stream, request); !w) co_return first;
  auto line = co_await reader.read_line();
  if (!line || line->empty()) co_return first;
  // Timed to the first line of the second answer, whatever its status; the rest is left unread.
  co_return since(second_start);
}

asio::awaitable<Result<std::chrono::nanoseconds>> ping_tcp_with_context(
    std::shared_ptr<const Context> context, const OutboundConf& outbound, Address probe) {
  // Taken before the connect, so the first time includes dialing and any protocol setup done
  // there.
  const auto start = std::chrono::steady_clock::now();
  auto stream = co_await connect_tcp_relay(*context, outbound, probe);
  if (!stream) co_return stream.error();
  std::string host;
  if (const auto* d = probe.as_domain()) {
    host = d->name;
  } else {
    // An IPv6 literal needs brackets in the Host header: ::1 becomes [::1].
    host = probe.as_socket()->is_ipv6() ? "[" + probe.as_socket()->ip().to_string() + "]"
                                        : probe.as_socket()->ip().to_string();
  }
  co_return co_await measure_on_stream(*stream, host, start);
}

asio::awaitable<std::int32_t> ping_delay_ms(std::shared_ptr<const Context> context,
                                           const OutboundConf& outbound, Address probe,
                                           std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other. A failed probe also counts as finished, since
  // it returns its error as a Result instead of throwing.
  auto outcome = co_await (ping_tcp_with_context(std::move(context), outbound, std::move(probe)) ||
                           timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer: running out of time gives 0, a failed probe gives -1. Otherwise the time
  // is cut to whole milliseconds, so 12.9 ms becomes 12.
  if (outcome.index() == 1) co_return 0;
  const auto& r = std::get<0>(outcome);
  if (!r) co_return -1;
  co_return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*r).count());
}

}  // namespace zorvik::ping
