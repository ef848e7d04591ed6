// The local HTTP proxy's handling of a request head from a hostile client: the head is read
// with Beast's parser (as the server does), then its target is worked out from the request
// target or the Host header, and the hop-by-hop and keep-alive rules are applied.
#include "inbound/http/header_rules.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <string>

using namespace zorvik;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // Fed in two pieces, as a head split across reads would arrive.
  const std::size_t first = size / 2;
  used += parser.put(boost::asio::buffer(data, first), ec);
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    used += parser.put(boost::asio::buffer(data + used, size - used), ec);
  }
  if (ec || !parser.is_header_done()) return 0;

  auto& req = parser.get();
  const bool is_connect = req.method() == bhttp::verb::connect;
  const std::string target_text(req.target());
  bool has_authority = false;
  std::optional<Address> addr = http::host_addr(target_text, is_connect, has_authority);
  std::string absolute(target_text);
  if (!addr && !has_authority && !is_connect) {
    addr = http::get_addr_from_header(target_text, req, absolute);
  }
  if (addr) {
    (void)addr->to_string();
    if (!is_connect) (void)boost::urls::parse_uri_reference(absolute);
  }
  const bool keep = http::check_keep_alive(req.version(), req, true);
  (void)http::get_keep_alive_val(http::header_values(req, "Connection"));
  (void)http::get_extra_headers(http::header_values(req, "Connection"));
  http::clear_hop_headers(req);
  http::set_conn_keep_alive(req.version(), req, keep);
  return 0;
}
