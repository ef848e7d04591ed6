// The request settings of one direction of an XHTTP stream, with the
// defaults of every optional setting applied. Built per stream open from the
// outbound's resolved xhttp layer and shared read-only by the stream's tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/spec/xhttp_spec.hpp"

namespace zorvik::xhttp {

enum Mode : std::uint8_t {
  kPacketUp = 0,
  kStreamOne = 1,
  kStreamUp = 2,
  kAuto = 255,
};

struct XhttpConf {
  std::string path;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string psk;
  std::uint32_t padding_min = 100;
  std::uint32_t padding_max = 1000;
  std::uint32_t sc_max_each_post_bytes = 1000000;
  std::uint32_t sc_min_posts_interval_ms = 30;
  bool no_grpc_header = false;
  std::uint8_t mode = kAuto;

  // The path cut at the first "?", with a leading and a trailing "/".
  static std::string normalized_path(std::string_view path);
};

// "packet-up" 0, "stream-one" 1, "stream-up" 2 (exact bytes); anything else,
// and no mode, 255.
std::uint8_t mode_code(const std::optional<std::string>& mode) noexcept;

// The upload direction's settings.
XhttpConf build_conf(const XhttpSpec& spec);
// The download direction's: host, headers and padding from the target, the
// rest (path, psk, mode, post limits, grpc flag) from the layer, so both
// directions use the same path and mode.
XhttpConf build_download_conf(const XhttpSpec& spec, const XhttpDownloadTarget& target);

}  // namespace zorvik::xhttp
