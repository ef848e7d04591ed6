/*
 * Turns a resolved layer spec into the settings of one direction. Both builders start from
 * common(), which fills what the directions share, then take host, headers and padding from their
 * own source: the spec for upload, the target for download. The path is copied as given;
 * normalized_path() is a separate step.
 */
#include "relay/xhttp/conf.hpp"

#include <algorithm>

namespace zorvik::xhttp {

namespace {

void apply_padding(XhttpConf& c, std::optional<std::uint32_t> min, std::optional<std::uint32_t> max) {
  const std::uint32_t a = min.value_or(100);
  const std::uint32_t b = max.value_or(1000);
  // Ordered after the defaults are filled in: a minimum of 2000 with no maximum gives 1000..2000.
  c.padding_min = std::min(a, b);
  c.padding_max = std::max(a, b);
}

XhttpConf common(const XhttpSpec& spec) {
  XhttpConf c;
  c.path = spec.path;
  c.psk = spec.psk;
  c.sc_max_each_post_bytes = spec.sc_max_each_post_bytes.value_or(1000000);
  c.sc_min_posts_interval_ms = spec.sc_min_posts_interval_ms.value_or(30);
  c.no_grpc_header = spec.no_grpc_header.value_or(false);
  c.mode = mode_code(spec.mode);
  return c;
}

}  // namespace

std::string XhttpConf::normalized_path(std::string_view path) {
  // With no "?" the whole path is kept. "a?x=1" becomes "/a/", and an empty path becomes a single
  // "/".
  path = path.substr(0, path.find('?'));
  std::string out;
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.back() != '/') out.push_back('/');
  return out;
}

std::uint8_t mode_code(const std::optional<std::string>& mode) noexcept {
  if (!mode) return kAuto;
  if (*mode == "packet-up") return kPacketUp;
  if (*mode == "stream-one") return kStreamOne;
  if (*mode == "stream-up") return kStreamUp;
  return kAuto;
}

XhttpConf build_conf(const XhttpSpec& spec) {
  XhttpConf c = common(spec);
  c.host = spec.host;
  for (const auto& h : spec.headers) c.headers.emplace_back(h.name, h.value);
  apply_padding(c, spec.padding_min, spec.padding_max);
  return c;
}

XhttpConf build_download_conf(const XhttpSpec& spec, const XhttpDownloadTarget& target) {
  XhttpConf c = common(spec);
  c.host = target.host;
  c.headers = target.headers;
  apply_padding(c, target.padding_min, target.padding_max);
  return c;
}

}  // namespace zorvik::xhttp
