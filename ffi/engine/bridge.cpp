// The exported C interface of the engine library. Every entry point owns its
// arguments from the first line on and frees them on every path; no
// exception leaves it (one caught here is result 1); calls made on an engine
// worker thread (from inside an output callback) are refused with 1, since
// a start there would wait on the very threads it runs on.
#include "ffi/common/api_service.hpp"
#include "ffi/common/link_transfer.hpp"
#include "ffi/common/open_interface.hpp"
#include "ffi/common/surface_env.hpp"
#include "ffi/common/system_log.hpp"
#include "ffi/engine/engine_strings.hpp"
#include "ffi/engine/native_out_msg.hpp"
#include "relay/sys/options.hpp"
#include "common/lwip/lwip_core.hpp"
#include "inbound/tun/tun.hpp"
#include "runtime/engine.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <mutex>
#include <new>

using zorvik::OwnedList;
using zorvik::OwnedString;

namespace {

constexpr std::int32_t kFailed = 1;
constexpr std::int32_t kConfigRejected = 3;
// The same number as kConfigRejected; set-up returns one and start the other, so the call made
// tells them apart.
constexpr std::int32_t kOutboundRejected = 3;
constexpr std::int32_t kNoPlainSettings = 100;

using zorvik::setup_logger;

void log_error(std::string_view text) { zorvik::log::error(zorvik::log::Category::fficommon, text); }

template <class F>
std::int32_t guarded(F&& body) noexcept {
  try {
    // Comes first and inside the try: a refused call never runs its body, and an exception from
    // the check itself also becomes kFailed.
    if (zorvik::RuntimeEngin::on_worker_thread()) return kFailed;
    return body();
  } catch (...) {
    return kFailed;
  }
}

// Checks every text before registering anything: the record is deciphered and parsed, then the
// configuration is parsed, and only then come the interface, link key, output and runtime. A
// rejected text therefore leaves the registrations untouched. The first failure returns at once.
// `rpath` is null from the system-proxy call and set from the tun call.
std::int32_t setup(OwnedString env, OwnedString config, const OwnedString* rpath) {
  setup_logger();
  auto plain = zorvik::ApiService::decrypt_api_data(zorvik::view(env));
  if (!plain) {
    log_error(plain.error() == zorvik::ApiService::kUndecipherable
                  ? "set-up refused: the environment record cannot be deciphered"
                  : "set-up refused: the deciphered environment record is not UTF-8");
    // The error value is itself the result code passed to the host.
    return plain.error();
  }
  auto record = zorvik::read_surface_env(*plain);
  if (!record) {
    log_error("set-up refused: the environment record is not a valid record");
    // Shares its code with a text that cannot be deciphered, so the host sees one result for both
    // and only the log tells them apart.
    return zorvik::ApiService::kUndecipherable;
  }
  auto conf = zorvik::config::json::from_string(zorvik::view(config));
  if (!conf) {
    log_error("set-up refused: the configuration is rejected: " + conf.error().to_string());
    return kConfigRejected;
  }
  // Has to happen before zorvi_setup below takes the path by move.
  if (rpath) record->rpath = std::string(zorvik::view(*rpath));

  auto interface = std::make_shared<zorvik::OpenInterface>(record->user, record->device,
                                                           record->host);
  if (!zorvik::zorvi_regist_external_interface(std::move(interface))) {
    log_error("set-up failed: the reporting interface cannot be registered");
    return kFailed;
  }
  if (zorvik::setup_link_transfer(record->token) != 0) {
    log_error("set-up failed: the link key cannot be stored");
    return kFailed;
  }
  if (!zorvik::zorvi_regist_output_tx(std::make_shared<zorvik::NativeOutMsg>())) {
    log_error("set-up failed: the output cannot be registered");
    return kFailed;
  }
  // The runtime logs its own failures.
  if (!zorvik::zorvi_setup(std::move(record->rpath), std::move(*conf))) return kFailed;
  return 0;
}

// Parses the outbound, replaces its settings with the plain text from transfer_link, and hands it
// to the runtime with the inbounds. Settings that cannot be deciphered end the start with 100,
// unlike in zorvik_pin_tcp, which carries on with them as given.
std::int32_t start(OwnedString outbound, std::vector<zorvik::Inbound> inbounds) {
  auto record = zorvik::config::json::outbound_from_string(zorvik::view(outbound));
  if (!record) {
    log_error("start refused: the outbound text is rejected: " + record.error().to_string());
    return kOutboundRejected;
  }
  auto plain = zorvik::transfer_link(record->settings);
  if (!plain) {
    log_error("start refused: the line settings cannot be deciphered with the session key");
    return kNoPlainSettings;
  }
  record->settings = std::move(*plain);
  if (!zorvik::zorvi_start(std::move(inbounds), std::move(*record))) return kFailed;
  return 0;
}

}  // namespace

extern "C" {

// Copies the bytes, so the caller keeps its own buffer. Null bytes or a zero length give an empty
// string, not null; a null result means that memory ran out.
ZORVIK_ENGINE_API ZorvikString* zorvik_string_new(const uint8_t* bytes, size_t len) {
  try {
    auto* s = new ZorvikString;
    if (bytes && len) s->bytes.assign(reinterpret_cast<const char*>(bytes), len);
    return s;
  } catch (...) {
    return nullptr;
  }
}

ZORVIK_ENGINE_API size_t zorvik_string_len(const ZorvikString* s) {
  return s ? s->bytes.size() : 0;
}

// Points into the string's own storage, so the pointer is dead after zorvik_string_free. Take the
// length from zorvik_string_len, as the bytes may include zeros.
ZORVIK_ENGINE_API const uint8_t* zorvik_string_bytes(const ZorvikString* s) {
  return s ? reinterpret_cast<const uint8_t*>(s->bytes.data()) : nullptr;
}

ZORVIK_ENGINE_API void zorvik_string_free(ZorvikString* s) { delete s; }

ZORVIK_ENGINE_API ZorvikStringList* zorvik_string_list_new(void) {
  return new (std::nothrow) ZorvikStringList;
}

ZORVIK_ENGINE_API void zorvik_string_list_push(ZorvikStringList* list, ZorvikString* s) {
  // Taken over before `list` is checked, so the string is freed even when the list is null or
  // cannot grow. A null string is not added.
  OwnedString owned(s);
  if (!list || !owned) return;
  try {
    list->items.push_back(std::move(owned));
  } catch (...) {
    // The string is freed with `owned`.
  }
}

ZORVIK_ENGINE_API size_t zorvik_string_list_len(const ZorvikStringList* list) {
  return list ? list->items.size() : 0;
}

ZORVIK_ENGINE_API void zorvik_string_list_free(ZorvikStringList* list) { delete list; }

ZORVIK_ENGINE_API int32_t zorvik_runtime_setup_system(ZorvikString* env, ZorvikString* config) {
  // Owned outside guarded, so the arguments are freed even when the body is refused.
  OwnedString e(env), c(config);
  return guarded([&] { return setup(std::move(e), std::move(c), nullptr); });
}

ZORVIK_ENGINE_API int32_t zorvik_runtime_setup_tun(ZorvikString* env, ZorvikString* config,
                                                   ZorvikString* rpath) {
  OwnedString e(env), c(config), r(rpath);
  return guarded([&] { return setup(std::move(e), std::move(c), &r); });
}

ZORVIK_ENGINE_API int32_t zorvik_runtime_start_system(ZorvikString* outbound) {
  OwnedString o(outbound);
  // The inbounds are made inside the body, so a refused call makes none and an exception thrown
  // there becomes kFailed.
  return guarded([&] { return start(std::move(o), zorvik::system_inbounds()); });
}

ZORVIK_ENGINE_API int32_t zorvik_runtime_start_tun(ZorvikString* outbound, int32_t tun_fd) {
  OwnedString o(outbound);
  return guarded([&] { return start(std::move(o), zorvik::tun_inbounds(tun_fd)); });
}

ZORVIK_ENGINE_API int32_t zorvik_set_socket_mark(uint32_t mark) {
  // Not wrapped in guarded, so this call is not refused on a worker thread.
  zorvik::sys::set_socket_mark(mark);
  return 0;
}

ZORVIK_ENGINE_API int32_t zorvik_stop_runtime(void) {
  return guarded([] { return zorvik::zorvi_stop() ? 0 : kFailed; });
}

ZORVIK_ENGINE_API int32_t zorvik_pin_tcp(ZorvikStringList* outbounds) {
  OwnedList list(outbounds);
  return guarded([&] {
    setup_logger();
    std::vector<zorvik::config::Outbound> records;
    // A null list counts as empty and still reaches the runtime.
    if (list) {
      for (const auto& item : list->items) {
        auto record = zorvik::config::json::outbound_from_string(zorvik::view(item));
        // A rejected outbound is left out without a log record; the others are still pinged.
        if (!record) continue;
        // Plain settings texts are accepted here as they are.
        if (auto plain = zorvik::transfer_link(record->settings)) {
          record->settings = std::move(*plain);
        }
        records.push_back(std::move(*record));
      }
    }
    return zorvik::zorvi_ping_tcp_outbound_in_runtime(std::move(records)) ? 0 : kFailed;
  });
}

ZORVIK_ENGINE_API int32_t zorvik_panel_proxy_mode(int8_t mode) {
  return guarded([&] {
    zorvik::RUNTIME().set_proxy_mode(mode);
    return 0;
  });
}

ZORVIK_ENGINE_API ZorvikString* zorvik_debug_counts(void) {
  try {
    const auto pcbs = zorvik::lwip::pcb_counts();
    std::string text = "lwip_tcp_active:" + std::to_string(pcbs.tcp_active) +
                       ",lwip_tcp_time_wait:" + std::to_string(pcbs.tcp_time_wait) +
                       ",lwip_tcp_listen:" + std::to_string(pcbs.tcp_listen) +
                       ",lwip_tcp_bound:" + std::to_string(pcbs.tcp_bound) +
                       ",lwip_udp:" + std::to_string(pcbs.udp);
    if (auto tun = zorvik::tun::running_counters()) {
      const std::string counts = zorvik::tun::format_counters(*tun);
      // Each of the tun's pairs under the "tun_" prefix.
      std::size_t from = 0;
      while (from < counts.size()) {
        // With counts "a:1,b:2" the first round finds the comma at 3 and adds ",tun_a:1". In the
        // second, find returns npos, min cuts it to the size 7, ",tun_b:2" is added, and `from`
        // becomes 8, which ends the loop. Without the min, npos + 1 would wrap to 0 and the loop
        // would start over.
        const std::size_t comma = std::min(counts.find(',', from), counts.size());
        text += ",tun_" + counts.substr(from, comma - from);
        from = comma + 1;
      }
    }
    auto* s = new ZorvikString;
    s->bytes = std::move(text);
    return s;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
