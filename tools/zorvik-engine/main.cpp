// zorvik-engine: runs the engine library without the host application.
//
//   zorvik-engine --env ENV.json --config CONFIG.json --outbound OUTBOUND.json [--rpath DIR]
//   zorvik-engine --help
//
// ENV.json is the plain environment record; it is enciphered here with the
// build's payload key, as the interface does. Every engine output text is
// printed on a line of its own. Lines on standard input:
//   mode N              sets the proxy mode;
//   switch FILE         starts again with the outbound record in FILE (a line
//                       switch: open connections stay on the old line);
//   ping FILE [FILE..]  pings the outbound records in the files;
//   counts              prints the engine's internal counts (for tests).
// SIGINT or SIGTERM stops the engine and ends the program with 0. When the
// engine ends its run by itself ("Terminal|" that no stop asked for: a local
// port taken, the quota used up) the program ends with 3, since nothing
// listens any more.
//
// The bridge answers with result codes only. When a call fails, the program
// reads the offending input again with the engine's own readers to tell what
// is wrong with it, in the engine's words where it has some.
#include "app/context.hpp"
#include "config/config.hpp"
#include "ffi/common/api_service.hpp"
#include "ffi/common/link_transfer.hpp"
#include "ffi/common/surface_env.hpp"
#include "ffi/common/zorvik_engine.h"
#include "outbound/outbound_conf.hpp"
#include "relay/sys/options.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Exit statuses.
constexpr int kStopped = 0;          // stopped by SIGINT or SIGTERM
constexpr int kEngineRefused = 1;    // set-up or start failed
constexpr int kBadInvocation = 2;    // bad arguments or an unreadable input file
constexpr int kStoppedByItself = 3;  // the engine ended its run without being asked

// Packets the system may queue for a tun device we make (Linux gives 500).
constexpr int kTunQueue = 4096;

constexpr const char* kUsage =
    "usage: zorvik-engine --env ENV.json --config CONFIG.json --outbound OUTBOUND.json "
    "[--rpath DIR] [--tun NAME]\n"
    "       zorvik-engine --help\n";

constexpr const char* kHelp =
    "Runs the Zorvik proxy engine with your own files, without the host application.\n"
    "\n"
    "Options:\n"
    "  --env ENV.json            the environment record, plain JSON: host, rpath, token,\n"
    "                            user {uid, flow, pflow}, device {did, host, version,\n"
    "                            app_version, app_sign, platform}; enciphered here with\n"
    "                            the build's payload key before the engine's set-up\n"
    "  --config CONFIG.json      the engine configuration: log, dns (required), acl, ctl\n"
    "  --outbound OUTBOUND.json  the line to start with: id, tag, type, settings,\n"
    "                            ratelimit; settings is the line's settings JSON\n"
    "                            enciphered with the record's token: \"enc://\" and base64\n"
    "                            of AES-CBC (zero IV, PKCS7), key = the token's bytes\n"
    "                            (16, 24 or 32 of them)\n"
    "  --rpath DIR               read the rule files from DIR/acl instead of the\n"
    "                            record's rpath/acl\n"
    "  --tun NAME                tun mode: open (or create) the tun device NAME\n"
    "                            (IFF_TUN, IFF_NO_PI; its packet queue raised to 4096)\n"
    "                            and serve its packets instead of\n"
    "                            the SOCKS5 and HTTP listeners; addresses and routes of\n"
    "                            the device are the caller's business\n"
    "  -h, --help                this text\n"
    "\n"
    "The engine then serves SOCKS5 on 127.0.0.1:1086 (TCP and UDP), an HTTP proxy on\n"
    "127.0.0.1:1088 (TCP) and binds DNS on 127.0.0.1:1053 (UDP). Every message of the\n"
    "engine is printed on a line of its own:\n"
    "  Started|                         the run is up (one second after each start)\n"
    "  Flow id:ID,rx:RX,tx:TX|          when a run begins and every 10 s: bytes\n"
    "                                   received and sent through lines since the\n"
    "                                   set-up\n"
    "  Sync id:UID,flow:F,pflow:P|      with each Flow: the quota left, in KiB\n"
    "  Ping tag:TAG,delay:MS|           a ping's result: milliseconds; 0 no answer in\n"
    "                                   time, -1 failed, -2 settings unreadable\n"
    "  Terminal|                        the run has ended\n"
    "  Counts NAME:VALUE,...|           the answer to \"counts\"\n"
    "\n"
    "Commands on standard input, one a line:\n"
    "  mode N               routing mode: 0 everything through the line (but REJECT\n"
    "                       rules), 1 rules then the line, 2 and 4 rules then direct,\n"
    "                       3 rules then direct for names whose addresses are all in\n"
    "                       China (GeoIP), else the line\n"
    "  switch FILE          switch to the line record in FILE (open connections stay\n"
    "                       on the old line)\n"
    "  ping FILE [FILE...]  measure the latency of the line records in the files\n"
    "  counts               print the engine's internal counts: lwIP's control\n"
    "                       blocks (lwip_...) and, in tun mode, the device's packet\n"
    "                       counters (tun_...), for leak checks and benchmarks\n"
    "\n"
    "SIGINT (Ctrl-C) or SIGTERM stops the engine. ZORVIK_EXTRA_ROOTS=CA.pem in the\n"
    "environment makes the engine's TLS to lines also trust the certificates of CA.pem;\n"
    "ZORVIK_ENGINE_LOG=stderr sends the engine's log records to standard error instead\n"
    "of the system log.\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM; 1 the engine refused the set-up or\n"
    "the start; 2 bad arguments or an input file that cannot be read; 3 the engine\n"
    "ended its run by itself (a local port taken, the quota used up).\n"
    "\n"
    "docs/USAGE.md describes every field of the three files, the rule files and each\n"
    "kind of line, with worked examples.\n";

}  // namespace

// With ZORVIK_ENGINE_LOG=stderr in the environment, the engine's log records
// come out on standard error ("log: <priority> <text>") instead of going to the
// system log: the engine library writes them with syslog(), and this program's
// syslog() takes the place of the C library's for the whole process.
extern "C" void syslog(int priority, const char* format, ...) {
  static const bool to_stderr = [] {
    const char* where = std::getenv("ZORVIK_ENGINE_LOG");
    return where != nullptr && std::string_view(where) == "stderr";
  }();
  va_list args;
  va_start(args, format);
  if (to_stderr) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "log: %d %s\n", priority, text);
  } else {
    vsyslog(priority, format, args);
  }
  va_end(args);
}

namespace {

void say(const std::string& text) { std::fprintf(stderr, "zorvik-engine: %s\n", text.c_str()); }

// The engine's messages as they arrive, and whether a stop of ours is under way.
struct Messages {
  std::mutex lock;
  std::condition_variable changed;
  int terminals = 0;
  bool signalled = false;
};
Messages g_messages;

ZorvikString* engine_string(const std::string& text) {
  return zorvik_string_new(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The whole file, or a sentence that says why it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::string& why) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    why = "is a folder";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    why = "read error";
    return std::nullopt;
  }
  return ss.str();
}

std::optional<std::string> read_input(const char* what, const std::string& path) {
  std::string why;
  auto text = read_file(path, why);
  if (!text) say("cannot read " + std::string(what) + " '" + path + "': " + why);
  return text;
}

// Why the engine refused a line record's text (start result 3, 100 or 1), in
// the words of the engine's own readers where they have some.
std::string why_line_refused(std::int32_t code, const std::string& record_text,
                             const std::string& token) {
  auto record = zorvik::config::json::outbound_from_string(record_text);
  if (code == 3) {
    return "the line record is not one (id, tag, type and settings are required)" +
           (record ? std::string() : ": " + record.error().to_string());
  }
  if (!record) return "the line record is not one: " + record.error().to_string();
  auto plain = zorvik::LinkTransfer(token).transfer(record->settings);
  if (code == 100 || !plain) {
    std::string text =
        "its settings cannot be deciphered with the record's token: they must be \"enc://\" "
        "and base64 of the settings JSON enciphered with AES-CBC (zero IV, PKCS7) under the "
        "token's bytes, which must be 16, 24 or 32 of them (this token has " +
        std::to_string(token.size()) + ")";
    const auto first = record->settings.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && record->settings[first] == '{') {
      text += "; these settings are plain JSON";
    }
    return text;
  }
  auto conf = zorvik::OutboundConf::from_settings_json(*plain);
  if (!conf) return "the engine refused the line's settings: " + conf.error().to_string();
  return "the engine could not start a run";
}

// Why the set-up failed, from its result code and the inputs.
std::string why_setup_failed(std::int32_t code, const std::string& env_text,
                             const std::string& config_text, const char* rpath) {
  auto record = zorvik::read_surface_env(env_text);
  switch (code) {
    case zorvik::ApiService::kUndecipherable:
      return "the environment record is not one (host, rpath, token, user {uid, flow, pflow} "
             "and device {did, host, version, app_version, platform} are required)" +
             (record ? std::string() : ": " + record.error().to_string());
    case zorvik::ApiService::kNotUtf8:
      return "the environment record is not UTF-8 text";
    case 3: {
      auto config = zorvik::config::json::from_string(config_text);
      return "the configuration is not one (log {level, output} and dns {platform {secure, "
             "bare}} are required)" +
             (config ? std::string() : ": " + config.error().to_string());
    }
    default:
      break;
  }
  auto config = zorvik::config::json::from_string(config_text);
  if (!record || !config) return "the engine could not be set up";
  std::string folder = rpath ? std::string(rpath) : record->rpath;
  auto built = zorvik::ContextBuilder::builder(
      {zorvik::sys::DialOptions::engine_defaults(), zorvik::sys::ListenOptions::engine_defaults()},
      folder, *config);
  if (built) return "the engine could not be set up";
  return "the routing context could not be built: " + built.error().to_string() +
         " (rule files are read from " + (std::filesystem::path(folder) / "acl").string() +
         ", the main one is '" + config->acl.main_rule_name + "')";
}

// After a run ended by itself: which of the engine's local ports another
// program holds (the engine has closed its own sockets by then).
std::vector<std::string> taken_local_ports() {
  struct Port {
    int type;
    std::uint16_t port;
    const char* text;
  };
  const Port ports[] = {{SOCK_STREAM, 1086, "127.0.0.1:1086/TCP"},
                        {SOCK_DGRAM, 1086, "127.0.0.1:1086/UDP"},
                        {SOCK_STREAM, 1088, "127.0.0.1:1088/TCP"},
                        {SOCK_DGRAM, 1053, "127.0.0.1:1053/UDP"}};
  std::vector<std::string> taken;
  for (const auto& p : ports) {
    const int fd = ::socket(AF_INET, p.type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (p.type == SOCK_STREAM) {
      // Connections still in TIME_WAIT do not count; a listener does.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(p.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE) {
      taken.push_back(p.text);
    }
    ::close(fd);
  }
  return taken;
}

void handle_command(const std::string& line, const std::string& token) {
  std::istringstream words(line);
  std::string command;
  if (!(words >> command)) return;
  if (command == "mode") {
    int mode = 0;
    std::string rest;
    if (!(words >> mode) || (words >> rest) || mode < -128 || mode > 127) {
      say("mode: give one whole number from -128 to 127 (0 to 4 have a meaning; see --help)");
      return;
    }
    zorvik_panel_proxy_mode(static_cast<int8_t>(mode));
  } else if (command == "switch") {
    std::string path, rest;
    if (!(words >> path) || (words >> rest)) {
      say("switch: give one line record file");
      return;
    }
    auto record = read_input("the line record", path);
    if (!record) return;
    const int32_t rc = zorvik_runtime_start_system(engine_string(*record));
    if (rc != 0) {
      say("switch to '" + path + "' refused (" + std::to_string(rc) +
          "): " + why_line_refused(rc, *record, token) + "; the current line stays");
    }
  } else if (command == "ping") {
    std::vector<std::string> records;
    std::string path;
    while (words >> path) {
      auto record = read_input("the line record", path);
      if (!record) return;
      records.push_back(std::move(*record));
    }
    if (records.empty()) {
      say("ping: give one or more line record files");
      return;
    }
    ZorvikStringList* list = zorvik_string_list_new();
    for (const auto& r : records) zorvik_string_list_push(list, engine_string(r));
    const int32_t rc = zorvik_pin_tcp(list);
    if (rc != 0) say("ping refused (" + std::to_string(rc) + "): the engine is not set up");
  } else if (command == "counts") {
    ZorvikString* counts = zorvik_debug_counts();
    if (counts == nullptr) {
      say("counts: out of memory");
      return;
    }
    const std::string text(reinterpret_cast<const char*>(zorvik_string_bytes(counts)),
                           zorvik_string_len(counts));
    zorvik_string_free(counts);
    std::lock_guard lock(g_messages.lock);
    std::printf("Counts %s|\n", text.c_str());
    std::fflush(stdout);
  } else {
    say("unknown command '" + command + "' (mode N, switch FILE, ping FILE, counts)");
  }
}

}  // namespace

extern "C" bool out_msg(ZorvikString* msg) {
  if (msg == nullptr) return true;
  const std::string text(reinterpret_cast<const char*>(zorvik_string_bytes(msg)),
                         zorvik_string_len(msg));
  zorvik_string_free(msg);
  std::lock_guard lock(g_messages.lock);
  // A reader of our output that went away costs the output, not the engine.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (text == "Terminal|") {
    ++g_messages.terminals;
    g_messages.changed.notify_all();
  }
  return true;
}

// Opens the tun device `name` (made when absent) for tun mode; -1 after saying why not.
int open_tun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    say(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    say(std::string("cannot attach tun device ") + name + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // The engine raises the device's packet queue too, but only finds the device while it is
  // still in the engine's network namespace; callers (the tests) may move it at once.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq q{};
    std::strncpy(q.ifr_name, ifr.ifr_name, IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFTXQLEN, &q) == 0 && q.ifr_qlen < kTunQueue) {
      q.ifr_qlen = kTunQueue;
      (void)::ioctl(s, SIOCSIFTXQLEN, &q);  // best effort
    }
    ::close(s);
  }
  return fd;
}

int main(int argc, char** argv) {
  const char* env_path = nullptr;
  const char* config_path = nullptr;
  const char* outbound_path = nullptr;
  const char* rpath = nullptr;
  const char* tun_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    const char** slot = arg == "--env"        ? &env_path
                        : arg == "--config"   ? &config_path
                        : arg == "--outbound" ? &outbound_path
                        : arg == "--rpath"    ? &rpath
                        : arg == "--tun"      ? &tun_name
                                              : nullptr;
    if (slot == nullptr) {
      say("unknown argument '" + arg + "'");
      std::fputs(kUsage, stderr);
      return kBadInvocation;
    }
    if (i + 1 >= argc) {
      say(arg + " needs a value");
      std::fputs(kUsage, stderr);
      return kBadInvocation;
    }
    *slot = argv[++i];
  }
  if (!env_path || !config_path || !outbound_path) {
    std::string missing;
    for (auto [given, name] : {std::pair{env_path, "--env"}, std::pair{config_path, "--config"},
                               std::pair{outbound_path, "--outbound"}}) {
      if (!given) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    say("missing " + missing);
    std::fputs(kUsage, stderr);
    return kBadInvocation;
  }
  auto env = read_input("the environment record (--env)", env_path);
  if (!env) return kBadInvocation;
  auto config = read_input("the configuration (--config)", config_path);
  if (!config) return kBadInvocation;
  auto outbound = read_input("the line record (--outbound)", outbound_path);
  if (!outbound) return kBadInvocation;

  // A reader of our output that goes away must not end us before the engine
  // has stopped.
  ::signal(SIGPIPE, SIG_IGN);
  // The engine's threads inherit this mask; the signals are taken below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string sealed = zorvik::ApiService::encrypt_api_data(*env);
  int tun_fd = -1;
  if (tun_name != nullptr) {
    tun_fd = open_tun(tun_name);
    if (tun_fd < 0) return kBadInvocation;
  }
  std::string tun_rpath;
  if (tun_name != nullptr && rpath == nullptr) {
    if (auto record = zorvik::read_surface_env(*env)) tun_rpath = record->rpath;
  }
  const int32_t setup =
      rpath ? zorvik_runtime_setup_tun(engine_string(sealed), engine_string(*config),
                                       engine_string(rpath))
      : tun_name ? zorvik_runtime_setup_tun(engine_string(sealed), engine_string(*config),
                                            engine_string(tun_rpath))
                 : zorvik_runtime_setup_system(engine_string(sealed), engine_string(*config));
  if (setup != 0) {
    say("set-up failed (" + std::to_string(setup) +
        "): " + why_setup_failed(setup, *env, *config, rpath));
    return kEngineRefused;
  }
  // The set-up took the record, so it reads.
  const std::string token = zorvik::read_surface_env(*env)->token;
  const int32_t started = tun_fd >= 0
                              ? zorvik_runtime_start_tun(engine_string(*outbound), tun_fd)
                              : zorvik_runtime_start_system(engine_string(*outbound));
  if (started != 0) {
    say("start failed (" + std::to_string(started) +
        "): " + why_line_refused(started, *outbound, token));
    return kEngineRefused;
  }

  std::thread([token] {
    std::string line;
    while (std::getline(std::cin, line)) handle_command(line, token);
  }).detach();
  std::thread([stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::lock_guard lock(g_messages.lock);
    g_messages.signalled = true;
    g_messages.changed.notify_all();
  }).detach();

  std::unique_lock lock(g_messages.lock);
  g_messages.changed.wait(lock, [] { return g_messages.signalled || g_messages.terminals > 0; });
  if (!g_messages.signalled) {
    lock.unlock();
    std::string text = "the engine ended its run by itself; nothing listens any more";
    const auto taken = taken_local_ports();
    if (!taken.empty()) {
      text += ": another program holds ";
      for (std::size_t i = 0; i < taken.size(); ++i) text += (i ? ", " : "") + taken[i];
    }
    say(text);
    return kStoppedByItself;
  }
  const int before = g_messages.terminals;
  lock.unlock();
  zorvik_stop_runtime();
  // The stop's "Terminal|" is the engine's last word; the program ends after it.
  lock.lock();
  if (!g_messages.changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return g_messages.terminals > before; })) {
    say("the engine did not confirm the stop within 10 s");
  }
  return kStopped;
}
