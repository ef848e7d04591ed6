// Drives the engine library through its C interface only, in a network
// namespace of its own so that the fixed local ports are free.
#include "ffi/common/cipher_test_support.hpp"
#include "ffi/common/zorvik_engine.h"
#include "tests/peers/peer_process.hpp"

#include <zorvik/build_settings.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every text the engine reports reaches out_msg at the end of the file, which appends it to
// g_texts under g_mutex and then signals g_cv. Nothing removes entries, so counts run from the
// start of the process; the tests rely on that when they wait for the n-th message.
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::string> g_texts;

// Returns a copy, so callers can loop over it without the lock while out_msg appends and possibly
// reallocates the vector.
std::vector<std::string> texts() {
  std::lock_guard lock(g_mutex);
  return g_texts;
}
std::size_t count(const std::string& text) {
  auto t = texts();
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), text));
}
// The limits of these waits are generous: they only bound a wait for an event
// that must come, and a loaded machine under the sanitizers can be slow.
bool wait_count(const std::string& text, std::size_t n, std::chrono::milliseconds limit = 30s) {
  // The predicate counts the whole history, so a message that arrived before this call satisfies
  // the wait at once. For the same reason n is a running total and not a number of new messages:
  // waiting for a second "Started|" takes n = 2.
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(g_texts.begin(), g_texts.end(), text)) >= n;
  });
}

// The length is passed along, so zero bytes inside the text survive. The tests don't free the
// result; they hand it straight to an engine call or push it onto a list.
ZorvikString* str(const std::string& s) {
  return zorvik_string_new(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// "proto local-address" of every listening socket, sorted.
std::vector<std::string> listening() {
  std::vector<std::string> out;
  if (FILE* p = popen("ss -Hltnu", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      char proto[16], state[32], local[128];
      unsigned rq, sq;
      if (std::sscanf(line, "%15s %31s %u %u %127s", proto, state, &rq, &sq, local) == 5) {
        out.push_back(std::string(proto) + " " + local);
      }
    }
    pclose(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool wait_listening(const std::vector<std::string>& expected, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The match is exact, so one socket too many keeps it waiting just as a missing one does. The
  // list is compared before the clock is read, so even a zero limit gets one check.
  while (listening() != expected) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Must stay in sorted order, because listening() sorts its result and the two are compared element
// by element. 1086 is the SOCKS port, with its UDP relay on the same number, and 1088 is the HTTP
// proxy port.
const std::vector<std::string> kSystemSockets = {"tcp 127.0.0.1:1086", "tcp 127.0.0.1:1088",
                                                 "udp 127.0.0.1:1053", "udp 127.0.0.1:1086"};
// Used twice: env() hands it to the engine as "token", and start_good() enciphers the settings
// with it. Both must agree or a start can't decipher its settings.
const std::string kToken = "0123456789abcdef";  // a 16-byte link key
// Nothing in these tests listens on port 9, so a connection to this relay is refused. That suits
// tests that never send traffic through the line, and it gives the ping test its refused line.
const std::string kSettings =
    R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})";

std::string socks5_line(std::uint16_t port) {
  return R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:)" +
         std::to_string(port) + R"("}}})";
}
// The rule name must match the file that SetUp writes to the acl directory; a setup that can't
// find it returns 1.
const std::string kConfig =
    R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},)"
    R"("acl":{"main_rule_name":"main.acl"}})";

// The settings text as a JSON string's content.
std::string escaped(const std::string& text) {
  // Handles quotes and backslashes only, which is enough for the one-line settings used here:
  // {"a":1} becomes {\"a\":1}. Control characters would pass through unchanged and break the JSON
  // around them.
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string outbound(const std::string& settings) {
  return R"({"id":5,"tag":"t","type":"share","settings":")" + settings + R"("})";
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's worker threads stay in the namespace they were started
    // in, and the engine lives as long as the process: one test per process
    // (as CTest runs them).
    static bool engine_used = false;
    if (std::exchange(engine_used, true)) GTEST_SKIP() << "needs a process of its own";
    // Has to come before the first engine call, for the reason given above. The peers and the ss
    // command are started from this same thread, so they inherit the namespace and see the same
    // loopback ports.
    if (!zorvik::testing::enter_own_network_namespace()) {
      GTEST_SKIP() << "no network namespace: " << errno;
    }
    // The process id keeps test processes that run in parallel out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("zorvik-bridge-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "acl");
    std::ofstream(dir_ / "acl" / "main.acl") << "[Rule]\n";
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp skipped the test; dir_ is still empty then, since it is
    // set only after both skip checks.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Builds the environment record and enciphers it with the payload key, the form that setup
  // expects. rpath goes into the JSON unescaped, so it must not contain quotes or backslashes. For
  // a system run it is the directory under which the engine looks for acl/main.acl.
  std::string env(const std::string& rpath) const {
    const std::string record =
        R"({"host":"https://127.0.0.1:9","rpath":")" + rpath + R"(","token":")" + kToken +
        R"(","user":{"uid":7,"flow":100,"pflow":0},"device":{"did":"d","host":"h","version":"v",)"
        R"("app_version":"a","app_sign":null,"platform":"linux"}})";
    return zorvik::test::openssl_cbc_base64(zorvik::settings::payload_key, record);
  }
  int32_t setup(const std::string& env_text, const std::string& config) {
    return zorvik_runtime_setup_system(str(env_text), str(config));
  }
  int32_t start_good(const std::string& plain_settings = kSettings) {
    // Enciphers with the link key from the environment record, so a setup with env() must have
    // succeeded before this can return 0.
    auto settings = "enc://" + zorvik::test::openssl_cbc_base64(kToken, plain_settings);
    return zorvik_runtime_start_system(str(outbound(settings)));
  }

  std::filesystem::path dir_;
};

TEST_F(BridgeTest, SetupResultCodesAndSystemRunSockets) {
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(escaped(kSettings)))), 100);  // no link key yet
  auto* empty = zorvik_string_list_new();
  // Before a successful setup the ping call returns 1; the same call with an empty list returns 0
  // once setup has succeeded.
  EXPECT_EQ(zorvik_pin_tcp(empty), 1);
  EXPECT_EQ(zorvik_panel_proxy_mode(2), 0);

  // The failing setups run from the outside in: text that isn't base64 gives -1, a deciphered
  // record that isn't UTF-8 gives -2, a broken config gives 3. The good setup comes last, which
  // also shows that earlier failures don't block it.
  EXPECT_EQ(setup("not base64!", kConfig), -1);
  EXPECT_EQ(setup(zorvik::test::openssl_cbc_base64(zorvik::settings::payload_key, "\xff\xfe"),
                  kConfig),
            -2);
  EXPECT_EQ(setup(env(dir_.string()), "{"), 3);
  EXPECT_EQ(setup(env((dir_ / "elsewhere").string()), kConfig), 1);  // no main rule file
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  EXPECT_EQ(zorvik_pin_tcp(zorvik_string_list_new()), 0);
  // An outbound without its fields gives 3, while a well-formed one whose settings can't be
  // deciphered gives 100, as on the next line.
  EXPECT_EQ(zorvik_runtime_start_system(str("{}")), 3);
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(escaped(kSettings)))), 100);  // not enciphered

  ASSERT_EQ(start_good(), 0);
  ASSERT_TRUE(wait_count("Started|", 1));
  EXPECT_EQ(listening(), kSystemSockets);

  ASSERT_EQ(zorvik_stop_runtime(), 0);
  // Stopping is asynchronous: the call returns 0 first, and then the ports close and "Terminal|"
  // is announced. Both need a wait. The wait for the message also guarantees that back() has an
  // element to return.
  EXPECT_TRUE(wait_listening({}, 30s));
  ASSERT_TRUE(wait_count("Terminal|", 1));
  EXPECT_EQ(texts().back(), "Terminal|");
}

TEST_F(BridgeTest, BackToBackStartsRebindTheSamePorts) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  for (std::size_t i = 1; i <= 20; ++i) {
    ASSERT_EQ(start_good(), 0);
    // There is no stop between the starts, so each one replaces the run before it on the same
    // fixed ports. The i-th pass waits for the i-th "Started|" in total. A replaced run must not
    // announce "Terminal|", which the count of 0 below checks.
    ASSERT_TRUE(wait_count("Started|", i)) << i;
  }
  EXPECT_EQ(count("Terminal|"), 0u);
  EXPECT_EQ(listening(), kSystemSockets);
  // A rejected start leaves the run serving.
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound("enc://AAAA"))), 100);
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(
                "enc://" + zorvik::test::openssl_cbc_base64(kToken, R"({\"stream\":{}})")))),
            1);
  // Leaves time for a late effect of the rejected starts, such as a closed port or a "Terminal|",
  // to show before the state is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listening(), kSystemSockets);
  EXPECT_EQ(count("Terminal|"), 0u);
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  EXPECT_TRUE(wait_listening({}, 30s));
}

// curl through the engine's SOCKS and HTTP ports to an nginx origin that
// answers with the address it was reached from: 127.0.0.1 is routed DIRECT by
// the rule file; 127.0.0.2 matches no rule and goes through the selected line,
// a microsocks server whose outgoing connections leave from 127.0.0.3.
TEST_F(BridgeTest, CurlThroughTheLocalServersDirectAndThroughTheLine) {
  // Replaces the empty rule file from SetUp and has to be written before setup. The temporary
  // stream closes at the end of the statement, so the text is on disk by then.
  std::ofstream(dir_ / "acl" / "main.acl") << "[Rule]\nIP-CIDR,127.0.0.1/32,DIRECT\n";
  zorvik::testing::TempDir peers;
  const auto origin_port = zorvik::testing::free_loopback_port();
  const std::string origin = std::to_string(origin_port);
  // With daemon and master process off, nginx stays a single foreground process that PeerProcess
  // can hold and stop. The doubled backslash leaves \n in the config, which nginx turns into a
  // newline; hence the line break at the end of each expected answer.
  const std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + peers.file("nginx.pid") +
      ";\nerror_log " + peers.file("nginx.err") + ";\nevents { worker_connections 64; }\n"
      "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:" + origin +
      ";\n    listen 127.0.0.2:" + origin +
      ";\n    location / { return 200 \"$remote_addr\\n\"; }\n  }\n}\n";
  // setpriv asks the kernel to kill the peer when its parent dies, so a crashing test leaves no
  // server behind.
  zorvik::testing::PeerProcess nginx(
      {"setpriv", "--pdeathsig", "KILL", "/usr/sbin/nginx", "-p", peers.path().string(), "-c",
       peers.write("nginx.conf", conf)},
      peers.file("nginx.out"));
  const auto line_port = zorvik::testing::free_loopback_port();
  zorvik::testing::PeerProcess microsocks({"setpriv", "--pdeathsig", "KILL", "microsocks", "-i",
                                           "127.0.0.1", "-p", std::to_string(line_port), "-b",
                                           "127.0.0.3"},
                                          peers.file("microsocks.log"));
  // Both peers must accept connections before the first request, or a slow start would look like a
  // routing failure.
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(origin_port));
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(line_port));

  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  ASSERT_EQ(start_good(socks5_line(line_port)), 0);
  ASSERT_TRUE(wait_count("Started|", 1));

  auto curl = [&](const std::string& args) {
    const std::string out = peers.file("curl.out");
    std::filesystem::remove(out);
    const std::string cmd = "timeout 20 curl -sS --max-time 10 -o " + out + " " + args + " 2>" +
                            peers.file("curl.err");
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    return std::to_string(WEXITSTATUS(rc)) + ":" + body;
  };
  struct Case {
    std::string front;
    std::string target;
    std::string answer;
  };
  const std::string socks = "--socks5-hostname 127.0.0.1:1086";
  const std::string http = "-x http://127.0.0.1:1088";
  // -p makes curl open a CONNECT tunnel even for a plain http URL, whereas without it the proxy
  // receives the request itself. The two cover different paths through the same port.
  const std::string tunnel = "-p -x http://127.0.0.1:1088";
  const std::vector<Case> cases = {
      {socks, "127.0.0.1", "0:127.0.0.1\n"}, {http, "127.0.0.1", "0:127.0.0.1\n"},
      {tunnel, "127.0.0.1", "0:127.0.0.1\n"}, {socks, "127.0.0.2", "0:127.0.0.3\n"},
      {http, "127.0.0.2", "0:127.0.0.3\n"},  {tunnel, "127.0.0.2", "0:127.0.0.3\n"},
  };
  auto check_all = [&] {
    for (const auto& c : cases) {
      EXPECT_EQ(curl(c.front + " http://" + c.target + ":" + origin + "/"), c.answer)
          << c.front << " " << c.target;
    }
  };
  check_all();

  // A start that is rejected leaves the run serving, with its line.
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound("enc://AAAA"))), 100);
  check_all();

  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  // nginx is still running here, so a failure shows that the engine's SOCKS port no longer serves.
  EXPECT_NE(curl(socks + " http://127.0.0.1:" + origin + "/").substr(0, 2), "0:");
}

// A UDP ASSOCIATE client on the SOCKS port, talking to socat UDP echoes in the
// namespace: 127.0.0.1 and ::1 are routed DIRECT by the rule file and echo
// back with their own address as the source; 127.0.0.9 (an echo as well, so
// that silence can only come from the rule) is rejected without a word, while
// the direct targets of the same association keep answering.
TEST_F(BridgeTest, UdpAssociationThroughTheSocksPortDirectAndRejected) {
  using Bytes = std::vector<std::uint8_t>;
  std::ofstream(dir_ / "acl" / "main.acl")
      << "[Rule]\nIP-CIDR,127.0.0.1/32,DIRECT\nIP-CIDR,127.0.0.9/32,REJECT\n"
         "IP-CIDR,::1/128,DIRECT\n";
  zorvik::testing::TempDir peers;
  // Picked for UDP. All three echoes share this number on different addresses, because header()
  // writes the one port into every datagram.
  const auto port = zorvik::testing::free_loopback_port(SOCK_DGRAM);
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  // With fork, socat handles each datagram in a child whose cat sends the bytes back, so one echo
  // can answer many datagrams.
  auto echo = [&](const std::string& listen, const std::string& log) {
    return std::make_unique<zorvik::testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "socat", listen + ",fork",
                                 "EXEC:cat"},
        peers.file(log));
  };
  auto echo4 = echo("UDP4-RECVFROM:" + p + ",bind=127.0.0.1", "echo4.log");
  auto echo6 = echo("UDP6-RECVFROM:" + p + ",bind=[::1]", "echo6.log");
  auto echo9 = echo("UDP4-RECVFROM:" + p + ",bind=127.0.0.9", "echo9.log");

  const Bytes ip4 = {127, 0, 0, 1};
  const Bytes ip9 = {127, 0, 0, 9};
  const Bytes ip6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The length of the address picks the family: 4 bytes give IPv4 and anything else is copied as
  // 16 bytes of IPv6, so no other length may be passed. The returned size must go with the address
  // into connect, bind or sendto.
  auto sockaddr_of = [](const Bytes& ip, std::uint16_t port_no, sockaddr_storage& ss) {
    ss = {};
    if (ip.size() == 4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, ip.data(), 4);
      a->sin_port = htons(port_no);
      return static_cast<socklen_t>(sizeof(sockaddr_in));
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.data(), 16);
    a->sin6_port = htons(port_no);
    return static_cast<socklen_t>(sizeof(sockaddr_in6));
  };
  auto set_timeout = [](int fd, std::chrono::milliseconds t) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 50 ms becomes 0 and 50000, 5 s becomes 5
    // and 0. A zero timeout would make recv block without limit.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };

  // Each echo answers a datagram sent to it straight (bounded retries while
  // socat starts).
  for (const Bytes* ip : {&ip4, &ip6, &ip9}) {
    sockaddr_storage ss;
    const socklen_t len = sockaddr_of(*ip, port, ss);
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    set_timeout(fd, 100ms);
    bool answered = false;
    // At most 100 rounds of 100 ms, about 10 seconds per echo. A late answer to an earlier ping
    // counts as well, since the payload is the same each time.
    for (int i = 0; i < 100 && !answered; ++i) {
      ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&ss), len);
      char buf[16];
      answered = ::recv(fd, buf, sizeof buf, 0) == 4 && std::memcmp(buf, "ping", 4) == 0;
    }
    ::close(fd);
    ASSERT_TRUE(answered) << "echo " << ip->size() << "-byte " << int(ip->back());
  }

  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  ASSERT_EQ(start_good(), 0);
  ASSERT_TRUE(wait_count("Started|", 1));

  // The TCP half: no authentication, then UDP ASSOCIATE.
  int ctl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ctl, 0);
  set_timeout(ctl, 5s);
  sockaddr_storage socks_addr;
  const socklen_t socks_len = sockaddr_of(ip4, 1086, socks_addr);
  ASSERT_EQ(::connect(ctl, reinterpret_cast<sockaddr*>(&socks_addr), socks_len), 0);
  // TCP may deliver a reply in pieces, so this reads until n bytes are there. On a close or after
  // the 5-second timeout it returns what it has, and the comparison fails instead of hanging.
  auto read_exact = [&](std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const auto r = ::recv(ctl, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  };
  // SOCKS version 5, one method offered, method 0 for no authentication. The server's {5, 0}
  // accepts it.
  const std::uint8_t hello[] = {5, 1, 0};
  ASSERT_EQ(::send(ctl, hello, sizeof hello, MSG_NOSIGNAL), 3);
  ASSERT_EQ(read_exact(2), (Bytes{5, 0}));
  const std::uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::send(ctl, associate, sizeof associate, MSG_NOSIGNAL), 10);
  // The relay is announced on the SOCKS port itself.
  ASSERT_EQ(read_exact(10), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 1086 >> 8, 1086 & 0xff}));

  // The UDP half.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_storage local;
  const socklen_t local_len = sockaddr_of(ip4, 0, local);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&local), local_len), 0);
  set_timeout(udp, 50ms);
  // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1 or 4, the address, then
  // the port high byte first. That makes 10 bytes for IPv4 and 22 for IPv6.
  auto header = [&](const Bytes& ip) {
    Bytes h = {0, 0, 0, static_cast<std::uint8_t>(ip.size() == 4 ? 1 : 4)};
    h.insert(h.end(), ip.begin(), ip.end());
    h.push_back(static_cast<std::uint8_t>(port >> 8));
    h.push_back(static_cast<std::uint8_t>(port & 0xff));
    return h;
  };
  // The datagram goes to the SOCKS port, and the real target travels in the header. A failing
  // ASSERT here leaves only the lambda, not the test.
  auto send_to = [&](const Bytes& ip, const std::string& payload) {
    Bytes d = header(ip);
    d.insert(d.end(), payload.begin(), payload.end());
    ASSERT_EQ(::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&socks_addr),
                       socks_len),
              static_cast<ssize_t>(d.size()));
  };
  // Every datagram that arrives within `limit`, each checked to come from
  // the relay's address.
  auto receive_for = [&](std::chrono::milliseconds limit, std::size_t stop_at) {
    std::vector<Bytes> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    // The 50 ms receive timeout on the socket brings the loop back here when nothing arrives, so
    // the limit is overrun by little. Reaching stop_at ends it early, which keeps the successful
    // cases fast.
    while (out.size() < stop_at && std::chrono::steady_clock::now() < until) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n =
          ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      EXPECT_EQ(ntohs(from.sin_port), 1086);
      EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
      out.emplace_back(buf, buf + n);
    }
    return out;
  };
  // Equal to the datagram that was sent, because the header of a reply names its source, and an
  // echo answers from the address it was asked on.
  auto reply = [&](const Bytes& ip, const std::string& payload) {
    Bytes d = header(ip);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  };

  // Direct, one at a time, each answered with its source and payload.
  send_to(ip4, "four-0");
  EXPECT_EQ(receive_for(5s, 1), std::vector<Bytes>{reply(ip4, "four-0")});
  send_to(ip6, "six-0");
  EXPECT_EQ(receive_for(5s, 1), std::vector<Bytes>{reply(ip6, "six-0")});
  // Rejected: silent.
  send_to(ip9, "nine-0");
  EXPECT_EQ(receive_for(500ms, 1), std::vector<Bytes>{});

  // Interleaved on the same association: only the direct ones come back.
  std::vector<Bytes> expected;
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    send_to(ip9, "nine-" + n);
    send_to(ip4, "four-" + n);
    send_to(ip9, "nine-" + n + "b");
    send_to(ip6, "six-" + n);
    expected.push_back(reply(ip4, "four-" + n));
    expected.push_back(reply(ip6, "six-" + n));
  }
  auto got = receive_for(5s, expected.size());
  auto more = receive_for(500ms, 1);
  got.insert(got.end(), more.begin(), more.end());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  ::close(udp);
  ::close(ctl);
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  // Every echo (and the helpers it forked) is killed here.
  for (auto* peer : {echo4.get(), echo6.get(), echo9.get()}) {
    EXPECT_TRUE(peer->running());
    peer->stop();
  }
}

TEST_F(BridgeTest, TakenPortEndsTheRunWithTerminalOnly) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1088);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  // The start still returns 0 with port 1088 taken. The failure surfaces later as "Terminal|",
  // with no "Started|" before it.
  ASSERT_EQ(start_good(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  std::this_thread::sleep_for(1300ms);  // past the announcement time
  EXPECT_EQ(texts(), std::vector<std::string>{"Terminal|"});
  // Only the test's own listener remains, so the failed run left none of its other ports open.
  EXPECT_EQ(listening(), std::vector<std::string>{"tcp 127.0.0.1:1088"});
  ::close(taken);
}

TEST_F(BridgeTest, StopRightAfterStartEndsWithTerminal) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  ASSERT_EQ(start_good(), 0);
  // Short enough to stop the run before it announces itself. The longer sleep below then goes past
  // the time at which "Started|" would have come.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(texts().back(), "Terminal|");
  EXPECT_EQ(count("Started|"), 0u);
}

TEST_F(BridgeTest, PingMessagesForReadableTexts) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  // Three texts but only two messages: the first can't be read, so there is no tag to report
  // under. The other two have readable tags but unusable settings and report -2. The size check
  // after a pause proves that the first stayed silent.
  auto* list = zorvik_string_list_new();
  zorvik_string_list_push(list, str("not json"));
  zorvik_string_list_push(list, str(R"({"id":1,"tag":"bad","type":"x","settings":"{}"})"));
  zorvik_string_list_push(list, str(outbound(R"({\"stream\":{}})")));
  EXPECT_EQ(zorvik_string_list_len(list), 3u);
  ASSERT_EQ(zorvik_pin_tcp(list), 0);
  ASSERT_TRUE(wait_count("Ping tag:bad,delay:-2|", 1));
  ASSERT_TRUE(wait_count("Ping tag:t,delay:-2|", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(texts().size(), 2u);
}

// A line whose SOCKS5 server answers every probe request itself with 204:
// the ping goes through the line to the probe and reports a delay of 0 or
// more; a line whose server refuses connections reports -1.
TEST_F(BridgeTest, PingProbesThroughTheLine) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind used port 0, so the port the kernel chose has to be read back before the line's
  // settings can name it.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Written by the line thread and read only after join(), so it needs no lock.
  std::string first_request;
  std::thread line([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Returns exactly n bytes, or an empty string on a close or timeout; callers check the size
    // before they look inside.
    auto read_n = [&](std::size_t n) {
      std::string out(n, '\0');
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::recv(c, out.data() + got, n - got, 0);
        if (r <= 0) return std::string();
        got += static_cast<std::size_t>(r);
      }
      return out;
    };
    auto greeting = read_n(2);
    if (greeting.size() == 2) read_n(static_cast<unsigned char>(greeting[1]));
    ::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
    auto head = read_n(4);  // version, CONNECT, reserved, address type
    if (head.size() == 4) {
      // The target address is read and dropped, since this server answers the probe itself. The
      // rest is 6 bytes for IPv4 and 18 for IPv6; for a name it is a length byte, the name and two
      // port bytes, so a name of 11 bytes leaves 13 to read.
      if (head[3] == 1) read_n(4 + 2);
      if (head[3] == 4) read_n(16 + 2);
      if (head[3] == 3) read_n(static_cast<unsigned char>(read_n(1)[0]) + 2u);
    }
    ::send(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
    // Every request up to the blank line gets a 204, until the probe closes.
    std::string buffer;
    for (int answered = 0; answered < 4;) {
      char chunk[512];
      const ssize_t r = ::recv(c, chunk, sizeof chunk, 0);
      if (r <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(r));
      // One chunk can hold part of a request or several, so complete ones are cut from the front
      // and the remainder waits for the next read. end + 4 also removes the blank line.
      for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos;
           end = buffer.find("\r\n\r\n")) {
        if (first_request.empty()) first_request = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ++answered;
      }
    }
    ::close(c);
  });

  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  auto* list = zorvik_string_list_new();
  // The settings are plain JSON here. Ping accepts that form, whereas a start answers it with 100.
  zorvik_string_list_push(list, str(outbound(escaped(socks5_line(ntohs(addr.sin_port))))));
  zorvik_string_list_push(
      list, str(R"({"id":2,"tag":"refused","type":"x","settings":")" + escaped(kSettings) +
                R"("})"));
  ASSERT_EQ(zorvik_pin_tcp(list), 0);
  ASSERT_TRUE(wait_count("Ping tag:refused,delay:-1|", 1));
  bool measured = false;
  // wait_count needs the exact text and the delay isn't known in advance, so the messages are
  // parsed and polled instead, with up to 500 pauses of 10 ms.
  for (int i = 0; i < 500 && !measured; ++i) {
    for (const auto& t : texts()) {
      int delay = -9;
      if (std::sscanf(t.c_str(), "Ping tag:t,delay:%d|", &delay) == 1 && delay >= 0) {
        measured = true;
      }
    }
    if (!measured) std::this_thread::sleep_for(10ms);
  }
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown above makes an accept that is still waiting fail, so the thread ends even when no
  // probe connected.
  line.join();
  ::close(listener);
  EXPECT_TRUE(measured);
  EXPECT_EQ(first_request.rfind("GET /generate_204 HTTP/1.1\r\n", 0), 0u) << first_request;
}

TEST_F(BridgeTest, TunStartOwnsOnlyACopyOfTheDescriptor) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no tun device";
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "ztest0");
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  // Here the rule directory is the third argument; the rpath in the record names a path that
  // doesn't exist, and setup still succeeds.
  ASSERT_EQ(zorvik_runtime_setup_tun(str(env("/nonexistent")), str(kConfig), str(dir_.string())),
            0);
  auto settings = "enc://" + zorvik::test::openssl_cbc_base64(kToken, kSettings);
  ASSERT_EQ(zorvik_runtime_start_tun(str(outbound(settings)), fd), 0);
  ASSERT_TRUE(wait_count("Started|", 1));
  // A tun run opens neither the SOCKS nor the HTTP port, so of the system run's sockets only UDP
  // 1053 remains.
  EXPECT_EQ(listening(), std::vector<std::string>{"udp 127.0.0.1:1053"});
  // The engine raised the device's packet queue when it adopted it.
  {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq q{};
    std::strcpy(q.ifr_name, "ztest0");
    ASSERT_EQ(::ioctl(s, SIOCGIFTXQLEN, &q), 0);
    ::close(s);
    EXPECT_GE(q.ifr_qlen, 4096);
  }
  // The diagnostic counts: lwIP's control blocks, and the tun's own while it serves.
  auto counts = [] {
    ZorvikString* c = zorvik_debug_counts();
    std::string text(reinterpret_cast<const char*>(zorvik_string_bytes(c)), zorvik_string_len(c));
    zorvik_string_free(c);
    return text;
  };
  const std::string serving = counts();
  EXPECT_EQ(serving.rfind("lwip_tcp_active:0,lwip_tcp_time_wait:0,lwip_tcp_listen:", 0), 0u)
      << serving;
  EXPECT_NE(serving.find(",lwip_udp:"), std::string::npos) << serving;
  EXPECT_NE(serving.find(",tun_packets_in:"), std::string::npos) << serving;
  EXPECT_NE(serving.find(",tun_udp_dropped:0,"), std::string::npos) << serving;
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  EXPECT_TRUE(wait_listening({}, 30s));
  bool gone = false;
  // The tun counters may outlast the "Terminal|" message, so their disappearance is polled for,
  // with up to 1000 pauses of 10 ms.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = counts().find("tun_") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << counts();
  // The caller keeps its descriptor: fcntl would return -1 if the engine had closed this one
  // instead of its own copy.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open
  ::close(fd);
}

TEST(EngineStrings, OwnershipAndContent) {
  // The zero byte in the middle shows that length and content don't depend on a terminator, and
  // 0xff that the bytes need not be valid UTF-8.
  const uint8_t bytes[] = {'a', 0, 0xff};
  auto* s = zorvik_string_new(bytes, sizeof bytes);
  ASSERT_EQ(zorvik_string_len(s), 3u);
  EXPECT_EQ(std::memcmp(zorvik_string_bytes(s), bytes, 3), 0);
  auto* list = zorvik_string_list_new();
  // Pushing hands the string to the list, so s must not be freed or used on its own afterwards.
  zorvik_string_list_push(list, s);
  zorvik_string_list_push(list, zorvik_string_new(nullptr, 0));
  EXPECT_EQ(zorvik_string_list_len(list), 2u);
  zorvik_string_list_free(list);  // frees both strings
}

}  // namespace

// The engine calls this for every message, and it owns msg from then on. The bytes are copied into
// g_texts before the string is freed. The inner block releases the mutex before the notification,
// so a woken wait_count can take it at once.
extern "C" bool out_msg(ZorvikString* msg) {
  {
    std::lock_guard lock(g_mutex);
    g_texts.emplace_back(reinterpret_cast<const char*>(zorvik_string_bytes(msg)),
                         zorvik_string_len(msg));
  }
  g_cv.notify_all();
  zorvik_string_free(msg);
  return true;
}
