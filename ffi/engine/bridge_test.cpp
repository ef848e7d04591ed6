// Drives the engine library through its C interface only, in a network
// namespace of its own so that the fixed local ports are free.
#include "ffi/common/cipher_test_support.hpp"
#include "ffi/common/zorvik_engine.h"

#include <zorvik/build_settings.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::string> g_texts;

std::vector<std::string> texts() {
  std::lock_guard lock(g_mutex);
  return g_texts;
}
std::size_t count(const std::string& text) {
  auto t = texts();
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), text));
}
bool wait_count(const std::string& text, std::size_t n, std::chrono::milliseconds limit = 5s) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(g_texts.begin(), g_texts.end(), text)) >= n;
  });
}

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
  while (listening() != expected) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::vector<std::string> kSystemSockets = {"tcp 127.0.0.1:1086", "tcp 127.0.0.1:1088",
                                                 "udp 127.0.0.1:1053", "udp 127.0.0.1:1086"};
const std::string kToken = "0123456789abcdef";  // a 16-byte link key
const std::string kSettings =
    R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})";
const std::string kConfig =
    R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},)"
    R"("acl":{"main_rule_name":"main.acl"}})";

// The settings text as a JSON string's content.
std::string escaped(const std::string& text) {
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
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << errno;
    // Bring up the namespace's loopback interface.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_RUNNING;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);
    dir_ = std::filesystem::temp_directory_path() / ("zorvik-bridge-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "acl");
    std::ofstream(dir_ / "acl" / "main.acl") << "[Rule]\n";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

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
  int32_t start_good() {
    auto settings = "enc://" + zorvik::test::openssl_cbc_base64(kToken, kSettings);
    return zorvik_runtime_start_system(str(outbound(settings)));
  }

  std::filesystem::path dir_;
};

TEST_F(BridgeTest, SetupResultCodesAndSystemRunSockets) {
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(escaped(kSettings)))), 100);  // no link key yet
  auto* empty = zorvik_string_list_new();
  EXPECT_EQ(zorvik_pin_tcp(empty), 1);
  EXPECT_EQ(zorvik_panel_proxy_mode(2), 0);

  EXPECT_EQ(setup("not base64!", kConfig), -1);
  EXPECT_EQ(setup(zorvik::test::openssl_cbc_base64(zorvik::settings::payload_key, "\xff\xfe"),
                  kConfig),
            -2);
  EXPECT_EQ(setup(env(dir_.string()), "{"), 3);
  EXPECT_EQ(setup(env((dir_ / "elsewhere").string()), kConfig), 1);  // no main rule file
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  EXPECT_EQ(zorvik_pin_tcp(zorvik_string_list_new()), 0);
  EXPECT_EQ(zorvik_runtime_start_system(str("{}")), 3);
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(escaped(kSettings)))), 100);  // not enciphered

  ASSERT_EQ(start_good(), 0);
  ASSERT_TRUE(wait_count("Started|", 1));
  EXPECT_EQ(listening(), kSystemSockets);

  ASSERT_EQ(zorvik_stop_runtime(), 0);
  EXPECT_TRUE(wait_listening({}, 100ms));
  ASSERT_TRUE(wait_count("Terminal|", 1));
  EXPECT_EQ(texts().back(), "Terminal|");
}

TEST_F(BridgeTest, BackToBackStartsRebindTheSamePorts) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  for (std::size_t i = 1; i <= 20; ++i) {
    ASSERT_EQ(start_good(), 0);
    ASSERT_TRUE(wait_count("Started|", i)) << i;
  }
  EXPECT_EQ(count("Terminal|"), 0u);
  EXPECT_EQ(listening(), kSystemSockets);
  // A rejected start leaves the run serving.
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound("enc://AAAA"))), 100);
  EXPECT_EQ(zorvik_runtime_start_system(str(outbound(
                "enc://" + zorvik::test::openssl_cbc_base64(kToken, R"({\"stream\":{}})")))),
            1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listening(), kSystemSockets);
  EXPECT_EQ(count("Terminal|"), 0u);
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  EXPECT_TRUE(wait_listening({}, 100ms));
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
  ASSERT_EQ(start_good(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  std::this_thread::sleep_for(1300ms);  // past the announcement time
  EXPECT_EQ(texts(), std::vector<std::string>{"Terminal|"});
  EXPECT_EQ(listening(), std::vector<std::string>{"tcp 127.0.0.1:1088"});
  ::close(taken);
}

TEST_F(BridgeTest, StopRightAfterStartEndsWithTerminal) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
  ASSERT_EQ(start_good(), 0);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(texts().back(), "Terminal|");
  EXPECT_EQ(count("Started|"), 0u);
}

TEST_F(BridgeTest, PingMessagesForReadableTexts) {
  ASSERT_EQ(setup(env(dir_.string()), kConfig), 0);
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

TEST_F(BridgeTest, TunStartOwnsOnlyACopyOfTheDescriptor) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no tun device";
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "ztest0");
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  ASSERT_EQ(zorvik_runtime_setup_tun(str(env("/nonexistent")), str(kConfig), str(dir_.string())),
            0);
  auto settings = "enc://" + zorvik::test::openssl_cbc_base64(kToken, kSettings);
  ASSERT_EQ(zorvik_runtime_start_tun(str(outbound(settings)), fd), 0);
  ASSERT_TRUE(wait_count("Started|", 1));
  EXPECT_EQ(listening(), std::vector<std::string>{"udp 127.0.0.1:1053"});
  ASSERT_EQ(zorvik_stop_runtime(), 0);
  ASSERT_TRUE(wait_count("Terminal|", 1));
  EXPECT_TRUE(wait_listening({}, 100ms));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open
  ::close(fd);
}

TEST(EngineStrings, OwnershipAndContent) {
  const uint8_t bytes[] = {'a', 0, 0xff};
  auto* s = zorvik_string_new(bytes, sizeof bytes);
  ASSERT_EQ(zorvik_string_len(s), 3u);
  EXPECT_EQ(std::memcmp(zorvik_string_bytes(s), bytes, 3), 0);
  auto* list = zorvik_string_list_new();
  zorvik_string_list_push(list, s);
  zorvik_string_list_push(list, zorvik_string_new(nullptr, 0));
  EXPECT_EQ(zorvik_string_list_len(list), 2u);
  zorvik_string_list_free(list);  // frees both strings
}

}  // namespace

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
