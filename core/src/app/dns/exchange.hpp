// One query/response exchange with one name server over one transport. The
// caller sets the time limit around each call; these never wait forever on
// their own only because that limit cancels them.
#pragma once

#include "app/dns/message/message.hpp"
#include "app/dns/resolver.hpp"
#include "app/dns/upstream.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvik::dns::detail {

// True when `response` answers `query`: a response, the same id and the same
// first question (names compared without regard to case).
bool answers_query(const Message& query, const Message& response);

// Plain DNS over UDP from a fresh socket; datagrams from other sources or
// for other queries are dropped.
boost::asio::awaitable<Result<Message>> exchange_udp(const ZorviDnsRuntimeProvider& provider,
                                                     const NameServer& server,
                                                     const Message& query);

// DNS over TCP: one connection, one length-prefixed query and answer.
boost::asio::awaitable<Result<Message>> exchange_tcp(const ZorviDnsRuntimeProvider& provider,
                                                     const NameServer& server,
                                                     const Message& query,
                                                     std::chrono::steady_clock::duration limit);

// DNS over TLS: as TCP inside a TLS session checked against server.tls_name.
boost::asio::awaitable<Result<Message>> exchange_tls(const ZorviDnsRuntimeProvider& provider,
                                                     boost::asio::ssl::context& tls,
                                                     const NameServer& server,
                                                     const Message& query,
                                                     std::chrono::steady_clock::duration limit);

// DNS over HTTPS: a POST of the query to /dns-query over HTTP/2 on TLS.
boost::asio::awaitable<Result<Message>> exchange_https(const ZorviDnsRuntimeProvider& provider,
                                                       boost::asio::ssl::context& tls,
                                                       const NameServer& server,
                                                       const Message& query,
                                                       std::chrono::steady_clock::duration limit);

}  // namespace zorvik::dns::detail
