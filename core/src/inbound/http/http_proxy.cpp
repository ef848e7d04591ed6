#include "inbound/http/http_proxy.hpp"

#include "inbound/http/header_rules.hpp"
#include "proxy/auto_proxy_stream.hpp"
#include "proxy/client_watch.hpp"
#include "proxy/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include "common/io/event_loops.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <cctype>

#include <array>
#include <vector>

namespace zorvik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16384;
// The largest head (start line and header fields) taken from a client or an
// upstream: big cookies fit. A larger client head is answered 431, a larger
// upstream head 502; neither ends in a close without an answer.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

bhttp::response<bhttp::empty_body> make_bad_gateway() {
  return {bhttp::status::bad_gateway, 11};
}

// Ends a connection whose client may still be sending (a head too large to
// read): the sending side closes after the answer, and what the client still
// sends is read and dropped, at most 1 MiB and for 5 s, so that closing with
// unread bytes does not reset the connection before the client has read the
// answer.
asio::awaitable<void> drain_and_close(AnyStream& s) {
  auto [sec] = co_await s.async_shutdown(kTuple);
  if (sec) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < (1u << 20);) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (drain() || limit.async_wait(asio::use_awaitable));
}

template <class Message>
asio::awaitable<error_code> write_message(AnyStream& s, Message& m) {
  auto [ec, n] = co_await bhttp::async_write(s, m, kTuple);
  (void)n;
  co_return ec;
}

// Copies the body of the message behind `p` (whose head `sr` has been or is
// about to be written) from `in` to `out`, one chunk at a time, through one
// buffer.
template <bool isRequest>
asio::awaitable<error_code> relay_body(AnyStream& in, beast::flat_buffer& in_buf,
                                       bhttp::parser<isRequest, bhttp::buffer_body>& p,
                                       bhttp::serializer<isRequest, bhttp::buffer_body>& sr,
                                       AnyStream& out, std::vector<char>& chunk,
                                       bool head_first, bool* body_taken = nullptr) {
  // A head written on its own, followed by a small body, meets Nagle and
  // the peer's delayed ACK (a stall of tens of milliseconds per exchange),
  // so a response head goes out together with the first body chunk. A
  // request head goes first: a client that asks "Expect: 100-continue"
  // sends its body only after the origin has seen the head.
  if (head_first) {
    auto [hec, hn] = co_await bhttp::async_write_header(out, sr, kTuple);
    (void)hn;
    if (hec) co_return hec;
  }
  // Beast reads at most the buffer's free capacity (512 bytes at least): a
  // buffer left small by the head would take the body 512 bytes at a time.
  if (in_buf.capacity() - in_buf.size() < chunk.size()) {
    in_buf.reserve(in_buf.size() + chunk.size());
  }
  do {
    if (!p.is_done()) {
      if (body_taken != nullptr) *body_taken = true;
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read(in, in_buf, p, kTuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return ec;
      p.get().body().size = chunk.size() - p.get().body().size;
      p.get().body().data = chunk.data();
      p.get().body().more = !p.is_done();
    } else {
      // No body (or none left): the serializer must be told it ends here,
      // or it waits for body bytes before writing even the head.
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto [wec, wn] = co_await bhttp::async_write(out, sr, kTuple);
    (void)wn;
    if (wec == bhttp::error::need_buffer) wec = {};
    if (wec) co_return wec;
  } while (!p.is_done() && !sr.is_done());
  co_return error_code{};
}

// Answers with an error status. A request whose body has not been read is
// answered with "Connection: close" and ends the connection, so that no
// body byte is ever parsed as the next request.
asio::awaitable<bool> answer_error(AnyStream& s, bhttp::response<bhttp::empty_body> r,
                                   unsigned version, bool body_pending, bool keep_alive) {
  r.version(version >= 11 ? 11 : 10);
  const bool keep = keep_alive && !body_pending;
  if (!keep) r.set(bhttp::field::connection, "close");
  r.content_length(0);
  if (co_await write_message(s, r)) co_return false;
  co_return keep;
}

struct Target {
  Address addr;
  std::string scheme;
  std::string host;         // the authority, for the upstream Host header
  std::string server_name;  // the host alone (no port), for TLS
  std::string origin_form;  // path and query for the upstream request line
};

std::optional<Target> resolve_target(std::string_view target_text, bool is_connect,
                                     const bhttp::fields& headers, std::string& rebuilt) {
  bool has_authority = false;
  std::optional<Address> addr = host_addr(target_text, is_connect, has_authority);
  std::string absolute(target_text);
  if (!addr) {
    if (has_authority || is_connect) return std::nullopt;
    addr = get_addr_from_header(target_text, headers, absolute);
    if (!addr) return std::nullopt;
  }
  rebuilt = absolute;
  Target t{*addr, "", "", "", "/"};
  if (is_connect) return t;
  auto u = boost::urls::parse_uri_reference(absolute);
  if (!u) return std::nullopt;
  if (u->has_scheme()) t.scheme = std::string(u->scheme());
  t.host = std::string(u->encoded_host());
  t.server_name = t.host;
  std::string origin(u->encoded_path());
  if (origin.empty()) origin = "/";
  if (u->has_query()) origin += "?" + std::string(u->encoded_query());
  t.origin_form = std::move(origin);
  if (!u->has_authority()) return std::nullopt;
  // The upstream Host header: the authority as the client named it.
  t.host = std::string(u->encoded_authority());
  return t;
}

// Forwards one request over a shared HTTP/2 upstream connection: the request
// becomes one stream (header names in lower case, hop-by-hop headers gone,
// Host carried as :authority), its body is copied into the stream, and the
// response is relayed to the client framed for its HTTP/1 version, its
// header names in title case.
asio::awaitable<bool> forward_h2(AnyStream& client, beast::flat_buffer& buf,
                                 bhttp::request_parser<bhttp::buffer_body>& req_parser,
                                 const Target& target, const h2::Connection& conn,
                                 bool client_keep, std::vector<char>& chunk) {
  auto& req = req_parser.get();
  const unsigned version = req.version();
  clear_hop_headers(req);
  h2::Request out;
  out.method = std::string(req.method_string());
  out.scheme = "https";
  out.path = target.origin_form;
  out.authority = target.host;
  for (const auto& field : req) {
    if (field.name() == bhttp::field::host) {
      out.authority = std::string(field.value());
      continue;
    }
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.push_back({std::move(name), std::string(field.value())});
  }
  const bool has_body = !req_parser.is_done();
  auto opened = co_await conn.open(std::move(out), !has_body);
  if (!opened) co_return false;
  h2::Stream& stream = *opened;

  while (!req_parser.is_done()) {
    req.body().data = chunk.data();
    req.body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(client, buf, req_parser, kTuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    const std::size_t got = chunk.size() - req.body().size;
    if (got > 0 && !co_await stream.write(asio::buffer(chunk.data(), got))) co_return false;
  }
  if (has_body) stream.close_write();

  // Nothing reads the client while its answer is awaited and relayed: a
  // client that goes away meanwhile cancels the stream, which ends the wait
  // however long the upstream stays silent.
  ClientGoneWatch watch;
  watch.start(client, co_await asio::this_coro::executor, [&stream] { stream.cancel(); });
  auto head = co_await stream.read_response();
  if (!head && head.error().kind() == ErrorKind::invalid_data &&
      head.error().message() == "h2 response header list too large") {
    watch.stop();
    co_return co_await answer_error(client, make_bad_gateway(), version, false, client_keep);
  }
  if (!head) co_return false;
  bhttp::response<bhttp::buffer_body> resp;
  resp.result(head->status);
  resp.version(version);
  for (const auto& h : head->headers) resp.insert(title_case(h.name), h.value);
  clear_hop_headers(resp);
  const bool no_body = req.method() == bhttp::verb::head || head->status / 100 == 1 ||
                       head->status == 204 || head->status == 304;
  bool resp_keep = client_keep;
  if (!no_body && head->find("content-length") == nullptr) {
    if (version >= 11) {
      resp.chunked(true);
    } else {
      resp_keep = false;  // an HTTP/1.0 client can only tell the end by the close
    }
  }
  set_conn_keep_alive(version, resp, resp_keep);
  // The head goes out with the first body chunk (see relay_body).
  bhttp::response_serializer<bhttp::buffer_body> sr{resp};
  while (!sr.is_done()) {
    std::size_t n = 0;
    if (!no_body) {
      auto r = co_await stream.read_some(asio::buffer(chunk));
      if (!r) co_return false;
      n = *r;
    }
    resp.body().data = n > 0 ? chunk.data() : nullptr;
    resp.body().size = n;
    resp.body().more = n > 0;
    auto [wec, wn] = co_await bhttp::async_write(client, sr, kTuple);
    (void)wn;
    if (wec == bhttp::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (n == 0 && !sr.is_done()) co_return false;  // the body ended short of its length
  }
  watch.stop();
  if (watch.fired()) co_return false;
  co_return resp_keep;
}

// Forwards one plain request and relays its response. Returns whether the
// client connection stays open; an error of the upstream exchange closes it.
asio::awaitable<bool> forward(ProxyShared& shared, AnyStream& client, beast::flat_buffer& buf,
                              bhttp::request_parser<bhttp::buffer_body>& req_parser,
                              const Target& target, std::vector<char>& chunk) {
  auto& req = req_parser.get();
  const unsigned version = req.version();
  const bool client_keep = check_keep_alive(version, req, true);
  const bool body_pending = !req_parser.is_done();

  auto key = HttpClient::key_for(target.scheme, target.server_name, target.addr);
  if (!key) {
    co_return co_await answer_error(client, make_internal_server_error(), version, body_pending,
                                    client_keep);
  }
  key->proxy_mode = shared.context->proxy_mode();
  auto conn = co_await shared.client->acquire(shared.context, *shared.outbounds, *key);
  if (!conn) {
    co_return co_await answer_error(client, make_internal_server_error(), version, body_pending,
                                    client_keep);
  }
  if ((*conn)->is_h2()) {
    co_return co_await forward_h2(client, buf, req_parser, target, (*conn)->h2, client_keep, chunk);
  }

  // The request as it goes upstream: origin form, hop-by-hop headers gone,
  // the body framed again for the next hop.
  const auto length = req_parser.content_length();
  const bool chunked = req_parser.chunked();
  clear_hop_headers(req);
  set_conn_keep_alive(version, req, client_keep);
  req.target(target.origin_form);
  if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, target.host);
  if (length) {
    req.content_length(*length);
  } else if (chunked) {
    req.chunked(true);
  }

  // Nothing reads the client while its answer is awaited and relayed: a
  // client that goes away meanwhile (a reset, a failed keep-alive) closes
  // the upstream connection, which ends the wait however long the upstream
  // stays silent. A client that only half-closed still gets its answer.
  ClientGoneWatch watch;
  const auto ex = co_await asio::this_coro::executor;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> resp_parser;
  auto fresh_parser = [&] {
    resp_parser.emplace();
    resp_parser->body_limit(boost::none);
    resp_parser->header_limit(kMaxHeadBytes);
    if (req.method() == bhttp::verb::head) resp_parser->skip(true);
  };
  for (bool retried = false;; retried = true) {
    UpstreamConn& up = **conn;
    bool body_taken = false;
    bhttp::request_serializer<bhttp::buffer_body> req_sr{req};
    error_code ec = co_await relay_body<true>(client, buf, req_parser, req_sr, up.stream, chunk,
                                              true, &body_taken);
    resp_parser.reset();
    if (!ec) {
      watch.start(client, ex, [&conn] { (*conn)->stream.close(); });
      fresh_parser();
      auto [rec, rn] =
          co_await bhttp::async_read_header(up.stream, up.buffer, *resp_parser, kTuple);
      (void)rn;
      if (!rec) break;
      if (rec == bhttp::error::header_limit) {
        // A head larger than we take: the origin did answer, but not in a
        // form we relay. The upstream connection goes; the client's may stay.
        watch.stop();
        co_return co_await answer_error(client, make_bad_gateway(), version,
                                        !req_parser.is_done(), client_keep);
      }
    }
    // The exchange failed before any answer came. On a connection from the
    // pool the origin may have closed it just as the request went out: the
    // request goes once more, on a fresh connection, unless body bytes have
    // been taken from the client (they cannot be sent again) or the client
    // has gone.
    const bool unanswered =
        !resp_parser || (!resp_parser->got_some() && up.buffer.size() == 0);
    if (retried || !up.reused || body_taken || watch.fired() || !unanswered) {
      co_return false;  // upstream exchange failed: close without a response
    }
    watch.stop();
    conn = co_await shared.client->acquire(shared.context, *shared.outbounds, *key, true);
    if (!conn) {
      co_return co_await answer_error(client, make_internal_server_error(), version,
                                      !req_parser.is_done(), client_keep);
    }
    if ((*conn)->is_h2()) {
      co_return co_await forward_h2(client, buf, req_parser, target, (*conn)->h2, client_keep,
                                    chunk);
    }
  }
  UpstreamConn& up = **conn;
  // Interim answers (100 Continue to a client's Expect) are not the
  // response: the body has been sent already, so wait for the final one.
  for (int i = 0; i < 8 && resp_parser->get().result_int() / 100 == 1 &&
                  resp_parser->get().result_int() != 101;
       ++i) {
    fresh_parser();
    auto [ec2, n2] =
        co_await bhttp::async_read_header(up.stream, up.buffer, *resp_parser, kTuple);
    (void)n2;
    if (ec2 == bhttp::error::header_limit) {
      watch.stop();
      co_return co_await answer_error(client, make_bad_gateway(), version, !req_parser.is_done(),
                                      client_keep);
    }
    if (ec2) co_return false;
  }

  auto& resp = resp_parser->get();
  const auto conn_values = header_values(resp, "Connection");
  const KeepAlive verdict = get_keep_alive_val(conn_values);
  const bool upstream_reusable = conn_values.empty() ? resp.version() >= 11
                                                     : verdict == KeepAlive::keep_alive;
  bool resp_keep = client_keep && check_keep_alive(resp.version(), resp, false);
  const auto resp_length = resp_parser->content_length();
  const bool resp_chunked = resp_parser->chunked();
  const bool no_body = req.method() == bhttp::verb::head || resp.result_int() / 100 == 1 ||
                       resp.result_int() == 204 || resp.result_int() == 304;
  clear_hop_headers(resp);
  resp.version(version);
  if (resp_length) {
    resp.content_length(*resp_length);
  } else if (!no_body) {
    if (version >= 11 && (resp_chunked || !resp_parser->is_done())) {
      resp.chunked(true);
    } else if (!resp_chunked) {
      // Read until close: the client can only tell the end by the close.
      resp_keep = false;
    } else {
      resp_keep = false;
    }
  }
  set_conn_keep_alive(version, resp, resp_keep);
  bhttp::response_serializer<bhttp::buffer_body> resp_sr{resp};
  if (auto ec = co_await relay_body<false>(up.stream, up.buffer, *resp_parser, resp_sr, client,
                                           chunk, false)) {
    co_return false;
  }
  // A client that went away has taken the upstream connection with it.
  watch.stop();
  if (watch.fired()) co_return false;
  // Back to the pool only now that the whole response has been read.
  if (upstream_reusable && resp_parser->is_done() && (resp_length || resp_chunked || no_body)) {
    shared.client->release(*key, std::move(*conn));
  }
  co_return resp_keep;
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(ProxyShared shared, AnyStream stream,
                                               SocketAddr peer) {
  (void)peer;
  beast::flat_buffer buf;
  std::vector<char> chunk(kChunk);
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    // Proxied bodies have no size limit of ours.
    parser.body_limit(boost::none);
    parser.header_limit(kMaxHeadBytes);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
    (void)n;
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) co_return Result<void>{};
    if (ec == bhttp::error::header_limit) {
      // The rest of the head is never read: the connection ends after the answer.
      bhttp::response<bhttp::empty_body> too_large{bhttp::status::request_header_fields_too_large,
                                                   11};
      too_large.set(bhttp::field::connection, "close");
      too_large.content_length(0);
      if (!co_await write_message(stream, too_large)) co_await drain_and_close(stream);
      co_return Result<void>{};
    }
    if (ec) co_return Error::from_code(ec);
    auto& req = parser.get();
    const bool is_connect = req.method() == bhttp::verb::connect;
    const unsigned version = req.version();
    const bool keep = check_keep_alive(version, req, true);
    std::string rebuilt;
    const std::string target_text(req.target());
    auto target = resolve_target(target_text, is_connect, req, rebuilt);
    if (!target) {
      if (!co_await answer_error(stream, make_bad_request(), version, !parser.is_done(), keep)) {
        co_return Result<void>{};
      }
      continue;
    }
    if (is_connect) {
      auto outbound = shared.outbounds->get_outbound();
      Result<AutoProxyStream> remote = Error(ErrorKind::other, "no outbound");
      if (outbound) {
        remote = co_await AutoProxyStream::connect(shared.context, *outbound, target->addr);
      }
      if (!remote) {
        if (!co_await answer_error(stream, make_internal_server_error(), version,
                                   !parser.is_done(), keep)) {
          co_return Result<void>{};
        }
        continue;
      }
      bhttp::response<bhttp::empty_body> ok{bhttp::status::ok, version >= 11 ? 11u : 10u};
      if (auto wec = co_await write_message(stream, ok)) co_return Error::from_code(wec);
      // What the client sent after the request head is the tunnel's start.
      std::vector<std::uint8_t> first(buf.size());
      asio::buffer_copy(asio::buffer(first), buf.data());
      buf.consume(buf.size());
      co_return co_await establish_tcp_tunnel(stream, *remote, first);
    }
    if (!co_await forward(shared, stream, buf, parser, *target, chunk)) co_return Result<void>{};
  }
}

Http::Http(sys::TcpListener listener, std::shared_ptr<const Context> context,
           std::shared_ptr<OutboundManager> outbounds)
    : listener_(std::move(listener)),
      shared_{std::move(context), std::move(outbounds), std::make_shared<HttpClient>()} {}

Result<SocketAddr> Http::local_addr() const {
  auto ep = listener_.local_addr();
  if (!ep) return ep.error();
  return SocketAddr(*ep);
}

asio::awaitable<void> Http::run() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The connection's whole life runs on the executor it is accepted onto.
    auto accepted = co_await listener_.accept_on(io::connection_executor(ex));
    if (!accepted) {
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto& [tcp, peer_ep] = *accepted;
    auto socket = std::move(tcp).into_socket();
    const auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex,
                   serve_connection(shared_, AnyStream(std::move(socket)), SocketAddr(peer_ep)),
                   [](std::exception_ptr, Result<void>) {});
  }
}

}  // namespace zorvik::http
