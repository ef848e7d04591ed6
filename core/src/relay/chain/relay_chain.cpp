/*
 * Dials the leaf connection of a relay chain against a timer, then stacks the TLS, REALITY, XHTTP
 * or Sarnix layer named by the chain's variant on top of it. RelayConnect::connect runs the dial
 * and passes the leaf to OutboundStream::wrap_stream, whose work is done by the recursive
 * wrap_layers. The stream is moved along at each step, and failures travel back as Result values.
 * acquire_sarnix is a separate path: it takes a sub-stream through a slot that its caller owns,
 * without going through connect.
 */
#include "relay/chain/relay_chain.hpp"

#include "relay/reality/reality.hpp"
#include "relay/tls/tls_layer.hpp"
#include "relay/xhttp/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

}  // namespace

// Joins both names into one sentence: "a" and "b" give "a relay layer: b is not part of this build
// yet".
Error layer_unavailable(std::string_view layer, std::string_view missing) {
  std::string text(layer);
  text += " relay layer: ";
  text += missing;
  text += " is not part of this build yet";
  return Error(ErrorKind::unsupported, std::move(text));
}

namespace {

// Stacks the layers of `chain` above its leaf on `stream`.
asio::awaitable<Result<AnyStream>> wrap_layers(const RelayConfig& chain, AnyStream stream) {
  // These chains are a bare leaf with no layer to add, so the stream goes back as it came.
  if (chain.is_tcp() || chain.is_kelmor()) co_return std::move(stream);
  if (const auto* t = std::get_if<RelayConfig::Tls>(&chain.value)) {
    tls::TlsLayer layer{t->sni, t->alpn, t->use_client_cert};
    co_return co_await layer.wrap_stream(std::move(stream));
  }
  if (const auto* r = std::get_if<RelayConfig::Reality>(&chain.value)) {
    reality::RealityLayer layer(reality::RealitySettings{r->sni, r->public_key, r->short_id,
                                                         r->client_version, r->alpn,
                                                         r->use_client_cert});
    co_return co_await layer.wrap_stream(std::move(stream));
  }
  if (const auto* x = std::get_if<RelayConfig::Xhttp>(&chain.value)) {
    // One HTTP/2 connection of its own for this stream, over TLS or REALITY;
    // an automatic mode is packet-up over TLS and stream-one over REALITY.
    const RelayConfig security = xhttp_security(x->inner);
    // The recursion is one level deep, because xhttp_security yields a TLS or a REALITY chain and
    // neither of those branches recurses.
    auto tls = co_await wrap_layers(security, std::move(stream));
    if (!tls) co_return tls.error();
    const std::uint8_t auto_mode = security.is_reality() ? xhttp::kStreamOne : xhttp::kPacketUp;
    auto opened = co_await xhttp::open_new(std::move(*tls), xhttp::build_conf(*x), auto_mode);
    if (!opened) co_return opened.error();
    co_return std::move(*opened).into_any_stream();
  }
  if (const auto* x = std::get_if<RelayConfig::Sarnix>(&chain.value)) {
    // One session of its own, living as long as its one sub-stream.
    auto layer = sarnix::SarnixLayer::from_spec(*x);
    if (!layer) {
      // The stream has not been handed to a layer yet, so it has to be closed here to keep the
      // rule that a failed wrap leaves the leaf closed.
      stream.close();
      co_return layer.error();
    }
    co_return co_await layer->wrap_stream(std::move(stream));
  }
  // Reached when the variant holds none of the kinds tested above; the leaf is closed for the same
  // reason.
  stream.close();
  co_return Error(ErrorKind::other, "unknown relay layer");
}

}  // namespace

asio::awaitable<Result<RelayStreamKind>> OutboundStream::wrap_stream(const RelayConfig& chain,
                                                                     LeafStream leaf,
                                                                     const Address& /*target*/,
                                                                     ConnectContext& /*cc*/) {
  co_return co_await wrap_layers(chain, std::move(leaf).into_stream());
}

// The result carries a leaf to be a complete chain, but wrap_layers reads just the security
// settings from it, as its stream is already dialled.
RelayConfig xhttp_security(const XhttpInner& inner) {
  if (const auto* tls = std::get_if<XhttpInner::Tls>(&inner.value)) {
    TcpLeaf leaf;
    if (const auto* k = std::get_if<XhttpLeaf::Kelmor>(&tls->inner.value)) {
      leaf = TcpLeaf{*k};
    } else {
      leaf = TcpLeaf{TcpTarget{tls->inner.leaf().address()}};
    }
    return RelayConfig{TlsSpec{tls->sni, default_h2_alpn(tls->alpn), tls->use_client_cert, leaf}};
  }
  // A copy, so the ALPN default can be filled in without touching the caller's spec. std::get
  // throws if the variant holds neither kind.
  RealitySpec r = std::get<XhttpInner::Reality>(inner.value);
  r.alpn = default_h2_alpn(r.alpn);
  return RelayConfig{std::move(r)};
}

// The parameters are references used across suspensions, so the caller must keep them alive until
// the awaitable has finished.
asio::awaitable<Result<RelayStreamKind>> acquire_sarnix(
    const RelayConfig& chain, AsyncMutex& slot_mutex,
    std::shared_ptr<sarnix::SarnixPoolState>& slot_state, const ContextDialer& dialer) {
  const auto* spec = std::get_if<RelayConfig::Sarnix>(&chain.value);
  if (spec == nullptr) {
    co_return Error(ErrorKind::other, "acquire_sarnix called on a non-sarnix RelayConfig");
  }
  auto layer = sarnix::SarnixLayer::from_spec(*spec);
  if (!layer) co_return layer.error();
  auto stream = co_await layer->acquire(slot_mutex, slot_state, dialer);
  if (!stream) co_return stream.error();
  co_return std::move(*stream).into_any_stream();
}

asio::awaitable<Result<RelayStreamKind>> RelayConnect::connect(const RelayConfig& chain,
                                                               const ContextDialer& dialer,
                                                               const Address& target,
                                                               ConnectContext& cc) {
  const LeafRef leaf = chain.leaf();
  // The timer is armed before the dial starts, so the limit covers the dial as a whole.
  asio::steady_timer timer(co_await asio::this_coro::executor, dialer.connect_timeout);
  // Losing the race cancels the dial, which closes whatever socket it had
  // opened; the race returns only once both sides have finished.
  auto outcome = co_await (leaf::dial_context(leaf, dialer) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first. A failed dial is a Result and not an exception, so it
  // also ends the race, with index 0, and is handled below.
  if (outcome.index() == 1) {
    co_return Error(ErrorKind::timed_out,
                    "connect remote [" + leaf.address().to_string() + "] timeout");
  }
  auto dialled = std::move(std::get<0>(outcome));
  if (!dialled) {
    co_return Error(dialled.error().kind(), "connect remote [" + leaf.address().to_string() +
                                                "] err:" + dialled.error().to_string());
  }
  // Read from the leaf now, because the next line moves it into the layers.
  cc.set_socket_info(dialled->local_addr(), dialled->nodelay());
  co_return co_await OutboundStream::wrap_stream(chain, std::move(*dialled), target, cc);
}

}  // namespace zorvik
