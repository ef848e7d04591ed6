#include "ffi/macos/zorvik_package.hpp"

#include "ffi/common/zorvik_engine.h"

#include <memory>
#include <mutex>
#include <utility>

namespace zorvik::ZorvikPackage {
namespace {

ZorvikString* to_engine(std::string_view text) {
  return zorvik_string_new(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The slot is shared by registrations (main thread) and deliveries (engine
// threads). A delivery copies the shared pointer under the lock and calls the
// callback outside it, so a replacement never tears a delivery in progress and
// the captured state lives until the last delivery using it has returned.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const OutCallback> callback;
};

// Never destroyed: an engine thread may still deliver a text while the
// process's static objects are being torn down.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::int32_t zorvik_runtime_setup_system(std::string_view env, std::string_view config) {
  return ::zorvik_runtime_setup_system(to_engine(env), to_engine(config));
}

std::int32_t zorvik_runtime_setup_tun(std::string_view env, std::string_view config,
                                      std::string_view rpath) {
  return ::zorvik_runtime_setup_tun(to_engine(env), to_engine(config), to_engine(rpath));
}

std::int32_t zorvik_runtime_start_system(std::string_view outbound) {
  return ::zorvik_runtime_start_system(to_engine(outbound));
}

std::int32_t zorvik_runtime_start_tun(std::string_view outbound, std::int32_t tun_fd) {
  return ::zorvik_runtime_start_tun(to_engine(outbound), tun_fd);
}

std::int32_t zorvik_stop_runtime() { return ::zorvik_stop_runtime(); }

std::int32_t zorvik_set_socket_mark(std::uint32_t mark) { return ::zorvik_set_socket_mark(mark); }

std::int32_t zorvik_pin_tcp(const std::vector<std::string>& outbounds) {
  ZorvikStringList* list = zorvik_string_list_new();
  for (const auto& text : outbounds) zorvik_string_list_push(list, to_engine(text));
  return ::zorvik_pin_tcp(list);
}

std::int32_t zorvik_panel_proxy_mode(std::int8_t mode) { return ::zorvik_panel_proxy_mode(mode); }

void regist_out_callback(OutCallback callback) {
  auto next = callback ? std::make_shared<const OutCallback>(std::move(callback)) : nullptr;
  std::shared_ptr<const OutCallback> previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().callback, std::move(next));
  }
  // `previous` is released here, outside the lock: its captured state may
  // have destructors of its own.
}

void unregist_out_callback() { regist_out_callback(nullptr); }

}  // namespace zorvik::ZorvikPackage

extern "C" bool out_msg(ZorvikString* msg) {
  using zorvik::ZorvikPackage::OutCallback;
  if (msg == nullptr) return true;
  std::shared_ptr<const OutCallback> callback;
  {
    auto& s = zorvik::ZorvikPackage::slot();
    std::lock_guard lock(s.mutex);
    callback = s.callback;
  }
  if (callback) {
    const auto* bytes = zorvik_string_bytes(msg);
    std::string text(reinterpret_cast<const char*>(bytes), zorvik_string_len(msg));
    try {
      (void)(*callback)(text);
    } catch (...) {
      // Nothing may unwind into the engine's threads.
    }
  }
  zorvik_string_free(msg);
  return true;
}
