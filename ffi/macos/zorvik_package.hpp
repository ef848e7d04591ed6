// Host-side wrapper of the engine's C interface: host strings in, engine
// strings handed over, result codes back unchanged. The engine's output texts
// arrive through the one callback slot kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::ZorvikPackage {

// Receives one engine output text; may be called on any engine thread.
using OutCallback = std::function<bool(const std::string& text)>;

std::int32_t zorvik_runtime_setup_system(std::string_view env, std::string_view config);
std::int32_t zorvik_runtime_setup_tun(std::string_view env, std::string_view config,
                                      std::string_view rpath);
std::int32_t zorvik_runtime_start_system(std::string_view outbound);
std::int32_t zorvik_runtime_start_tun(std::string_view outbound, std::int32_t tun_fd);
std::int32_t zorvik_stop_runtime();
std::int32_t zorvik_set_socket_mark(std::uint32_t mark);
std::int32_t zorvik_pin_tcp(const std::vector<std::string>& outbounds);
std::int32_t zorvik_panel_proxy_mode(std::int8_t mode);

// Keeps `callback` as the one output callback, releasing any earlier one.
// A delivery already running on an engine thread finishes with the callback
// it started with.
void regist_out_callback(OutCallback callback);
// Empties the slot; later output texts are dropped.
void unregist_out_callback();

}  // namespace zorvik::ZorvikPackage
