// Shared by the routing-context tests: a scratch rpath with its rule folder,
// a base configuration, a GeoIP database written by the MaxMind DB writer for
// Perl, and a local unbound that serves a fixed zone for the mode-3 lookups.
#pragma once

#include "app/context.hpp"

#include "tests/peers/peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::routing_test {

namespace fs = std::filesystem;

inline std::string show(AclPolicy p) { return std::string(acl::display_text(p)); }

// One unbound on a loopback port, answering only the zone "test." from
// `records` and refusing every other name, so no query leaves the machine.
class LocalUnbound {
 public:
  LocalUnbound(const testing::TempDir& dir, const std::vector<std::string>& records) {
    // The port was free a moment ago for UDP only: another program may hold it
    // for TCP, or take it first. Start again on a new port when unbound does
    // not come up; a loaded machine may also need a while.
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      process.reset();
      port = testing::free_loopback_port(SOCK_DGRAM);
      const std::string path = dir.write("unbound.conf", config(dir, records));
      // setpriv: unbound dies with the test even when a crash skips destructors.
      process = std::make_unique<testing::PeerProcess>(
          std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "unbound", "-d", "-c",
                                   path},
          dir.file("unbound.log"));
      // Up when it answers a query on its UDP port. (A TCP connect is not
      // enough: under parallel tests another program may hold that TCP port
      // while this unbound fails to take it and exits.) One that exits is
      // started again at once on a new port.
      for (int i = 0; i < 100 && !ready && process->running(); ++i) {
        ready = answers_udp(port);
      }
    }
  }

  std::string upstream() const { return "127.0.0.1:" + std::to_string(port); }

  // One standard query for "test." SOA to 127.0.0.1:`port`; whether a reply
  // with the query's id came back within 200 ms.
  static bool answers_udp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char query[] = {0x5a, 0x17, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x06, 0x00, 0x01};
    timeval limit{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = false;
    if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof query)) {
      unsigned char reply[512];
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      ok = n >= 12 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80) != 0;
    }
    ::close(fd);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok;
  }

  std::uint16_t port = 0;
  bool ready = false;
  std::unique_ptr<testing::PeerProcess> process;

 private:
  std::string config(const testing::TempDir& dir, const std::vector<std::string>& records) const {
    std::string conf =
        "server:\n"
        "  verbosity: 1\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
        "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        "  directory: \"" + dir.path().string() + "\"\n"
        "  num-threads: 1\n  so-reuseport: no\n  do-ip6: no\n"
        "  module-config: \"iterator\"\n"
        "  access-control: 127.0.0.0/8 allow\n"
        "  interface: 127.0.0.1@" + std::to_string(port) + "\n"
        "  local-zone: \".\" refuse\n"
        "  local-zone: \"test.\" static\n";
    for (const auto& r : records) conf += "  local-data: \"" + r + "\"\n";
    conf += "remote-control:\n  control-enable: no\n";
    return conf;
  }
};

// The names the mode-3 tests look up. GeoIP of the test database:
// 1.0.1.0/24 and 1.0.2.0/24 and 2001:db8:1::/48 "CN", 8.8.8.0/24 "US",
// 2001:db8:2::/48 "DE".
inline std::vector<std::string> zone_records() {
  return {
      "cn.test. 300 IN A 1.0.1.5",
      "cn.test. 300 IN A 1.0.2.7",
      "cn6.test. 300 IN A 1.0.1.9",
      "cn6.test. 300 IN AAAA 2001:db8:1::1",
      "mixed.test. 300 IN A 1.0.1.5",
      "mixed.test. 300 IN A 8.8.8.8",
      "mixed6.test. 300 IN A 1.0.1.5",
      "mixed6.test. 300 IN AAAA 2001:db8:2::1",
      "unknown.test. 300 IN A 10.9.9.9",
      "empty.test. 300 IN TXT nothing",
  };
}

// A scratch rpath: rule files go to rpath/acl, modules to rpath/acl/module.
class RoutingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(acl_dir() / "module");
    // A loopback port nobody serves: the default configuration must never
    // send a query off the machine, even by mistake.
    dead_upstream = "127.0.0.1:" + std::to_string(testing::free_loopback_port(SOCK_DGRAM));
  }

  fs::path rpath() const { return dir.path(); }
  fs::path acl_dir() const { return dir.path() / "acl"; }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void write_rule(const std::string& name, const std::string& text) {
    write(acl_dir() / name, text);
  }
  void write_module(const std::string& name, const std::string& text) {
    write(acl_dir() / "module" / name, text);
  }

  // Main file "default.conf" only, plain upstreams that lead nowhere, mode 1.
  config::Config base_config() const {
    config::Config c;
    c.acl = config::Acl{};
    c.acl.main_rule_name = "default.conf";
    c.dns.platform = config::DnsPair{.secure = dead_upstream, .bare = dead_upstream};
    c.ctl = config::ControlPanel{.report_log = false, .proxy_mode = 1};
    return c;
  }

  Result<Context> build(const config::Config& c) {
    return ContextBuilder::builder(
        {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
        rpath().string(), c);
  }

  // Writes the test GeoIP database to `path` (default: acl/geo.mmdb).
  void make_geoip(fs::path path = {}) {
    if (path.empty()) path = acl_dir() / "geo.mmdb";
    const std::string script = std::string(ZORVIK_SOURCE_DIR) + "/core/src/acl/make_test_geoip.pl";
    const std::string cmd = "timeout 60 perl '" + script + "' '" + path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  AclPolicy decide(const Context& ctx, Address target) {
    auto out = testing::run_step(io, ctx.check_branch(std::move(target)), std::chrono::seconds(30));
    // A distinct value makes a step that did not finish fail every check.
    return out ? *out : static_cast<AclPolicy>(200);
  }

  static std::vector<std::string> cached(const Context& ctx) {
    std::vector<std::string> out;
    for (const auto& [a, p] : ctx.decision_cache().snapshot()) {
      out.push_back(a.to_string() + "=" + show(p));
    }
    return out;
  }

  testing::TempDir dir;
  std::string dead_upstream;
  boost::asio::io_context io;
};

inline Address dom(const char* name, std::uint16_t port = 443) {
  return Address::domain(name, port);
}
inline Address ip(const char* text, std::uint16_t port = 443) {
  return Address(SocketAddr(boost::asio::ip::make_address(text), port));
}

}  // namespace zorvik::routing_test
