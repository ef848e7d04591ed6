// Reading a typical settings text into a ready outbound, and taking a
// per-connection snapshot of the current outbound under contention.
#include <benchmark/benchmark.h>

#include <string>

#include "outbound/manager.hpp"

namespace {

// About 1.5 KB: VLESS over a Sarnix session over REALITY, with a datagram
// path, in the spaced form the service sends.
std::string typical_settings() {
  // The stream side nests four typed layers through "relay" and "inner" (vless, sarnix, reality,
  // kelmor), and the datagram side three (shadowsocks, socks5, udp), so the reader has to recurse
  // on both. The line breaks and indentation inside the raw string are part of the text and of its
  // byte count.
  return R"({
  "stream": {
    "type": "vless",
    "uuid": "6f1c2a7e-93d4-4b1e-8a52-0c7d9e1f2b3a",
    "relay": {
      "type": "sarnix",
      "psk": "k3yk3yk3yk3yk3yk3y",
      "route": ["hop-one-key-0001", "hop-two-key-0002"],
      "keepalive_interval_secs": 30,
      "connection_write_timeout_secs": 10,
      "max_stream_window_size": 2097152,
      "padding_min": 64,
      "padding_max": 512,
      "max_streams_per_connection": 128,
      "max_connection_age_secs": 1800,
      "inner": {
        "type": "reality",
        "sni": "www.example-cdn.com",
        "public_key": "kHf3c0z3pQ5b0xJcW4r8z9oTtGQ9m8gk1d5Jr2qzYjs",
        "short_id": "0123456789abcdef",
        "client_version": "1.8.4",
        "alpn": ["h2", "http/1.1"],
        "use_client_cert": false,
        "inner": {
          "type": "kelmor",
          "addr": "203.0.113.10:443",
          "server": "gw1.example.net:5443",
          "username": "line-user-0042",
          "password": "line-password-secret",
          "salt": "s4lt",
          "encrypt": "aes",
          "mtu": 1400
        }
      }
    }
  },
  "datagram": {
    "addr": "203.0.113.10:8443",
    "type": "shadowsocks",
    "method": "2022-blake3-aes-128-gcm",
    "password": "AAECAwQFBgcICQoLDA0ODw==",
    "identity_keys": [],
    "inner": {"type": "socks5", "inner": {"type": "udp", "mtu": 1400}}
  },
  "client_meta": {"version": "3.2.1", "region": "eu-west", "tags": ["fast", "stable", "default"],
                  "notes": "fields the engine does not know are skipped at every level"}
})";
}

// The text is made once, outside the loop; each iteration builds a whole configuration and
// destroys it again.
void BM_FromSettingsJson(benchmark::State& state) {
  const std::string text = typical_settings();
  for (auto _ : state) {
    auto conf = zorvik::OutboundConf::from_settings_json(text);
    // A rejected text marks the run as an error with the reader's message, so it can't pass for a
    // fast result.
    if (!conf) state.SkipWithError(conf.error().to_string().c_str());
    benchmark::DoNotOptimize(conf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FromSettingsJson);

// Both statics are initialised once, even when several benchmark threads arrive together:
// latecomers wait until the store has finished, so no thread gets the manager before its outbound
// is in place. m must stay declared before stored, whose initialiser uses it.
zorvik::OutboundManager& manager() {
  static zorvik::OutboundManager m;
  static const bool stored = [] {
    auto conf = zorvik::OutboundConf::from_settings_json(typical_settings());
    // The limit has to be set before the store, because conf is moved from there.
    conf->rate_limit = zorvik::OutboundRateLimit::from_ratelimit(1024);
    m.store("line", std::move(*conf));
    return true;
  }();
  (void)stored;
  return m;
}

// All threads share one manager, and each iteration takes a snapshot and drops it, so the release
// is timed along with the lookup.
void BM_Snapshot(benchmark::State& state) {
  auto& m = manager();
  for (auto _ : state) {
    auto conf = m.get_outbound();
    benchmark::DoNotOptimize(conf);
  }
}
// Runs with 1, 2, 4, 8 and 16 threads. Wall time is used so that time spent waiting on other
// threads counts.
BENCHMARK(BM_Snapshot)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
