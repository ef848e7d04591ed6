// Helpers for tests that run a real peer program (a SOCKS server, a proxy
// server, a Go test peer) on 127.0.0.1: a temporary folder for its files, a
// free loopback port, a child process that is always killed when the test
// ends, a bounded wait until the peer listens, and running a coroutine under
// a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// ASSERT_TRUE for coroutine bodies, where `return` is not allowed: records
// the failure and ends the coroutine. Accepts a streamed message.
#define CO_ASSERT_TRUE(cond) \
  if (cond)                  \
    ;                        \
  else                       \
    co_return ADD_FAILURE() << "Expected true: " #cond " "

namespace zorvik::testing {

// Moves the calling thread (and the threads it starts from now on) into a
// network namespace of its own with its loopback interface up, for tests
// that need fixed ports; false when that is not possible here. Threads
// started before stay where they were.
inline bool enter_own_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ifr.ifr_flags = IFF_UP | IFF_RUNNING;
  const bool up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// Runs `cmd` through the shell with a time limit; true when it succeeded.
inline bool run_command(const std::string& cmd) {
  return std::system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder under /tmp removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zorvik-peer-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

// A port that was free on 127.0.0.1 a moment ago (bound with port 0, read
// back, released), for peers that cannot report the port they chose.
inline std::uint16_t free_loopback_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// True once a TCP connect to 127.0.0.1:port succeeds; gives up after `limit`.
inline bool wait_tcp_port(std::uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process running `argv`; its merged output goes to `log_path`, or,
// when none is given, to a temporary file the test can read back (a pipe could
// fill up and stall a chatty peer while the test is busy). The destructor
// kills it and its process group (SIGKILL) and reaps it, so no peer outlives
// a test.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv, std::string log_path = {}) {
    if (argv.empty()) return;
    if (log_path.empty()) {
      char tmpl[] = "/tmp/zorvik-peer-out-XXXXXX";
      const int fd = ::mkstemp(tmpl);
      if (fd < 0) return;
      ::close(fd);
      log_path = tmpl;
      owned_log_ = true;
    }
    log_path_ = log_path;
    pid_ = ::fork();
    if (pid_ > 0) ::setpgid(pid_, pid_);
    if (pid_ == 0) {
      // A group of its own, so that helpers it forks are killed with it.
      ::setpgid(0, 0);
      int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PeerProcess() {
    stop();
    if (owned_log_) ::unlink(log_path_.c_str());
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits until the output holds `text` (searched from `from`) or the time is up.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output().find(text, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output_.find(text, from) != std::string::npos;
  }
  // The output so far.
  const std::string& output() {
    std::ifstream in(log_path_, std::ios::binary);
    output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return output_;
  }

  bool started() const { return pid_ > 0; }
  // True while the child has not exited.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  bool owned_log_ = false;
  std::string output_;
};

// The port of a peer that prints "LISTEN <port>" once it accepts; 0 when the
// line does not come in time.
inline std::uint16_t listen_port(PeerProcess& peer) {
  if (!peer.wait_for("LISTEN ")) return 0;
  const std::size_t at = peer.output().find("LISTEN ");
  if (peer.output().find('\n', at) == std::string::npos && !peer.wait_for("\n", at)) return 0;
  return static_cast<std::uint16_t>(std::atoi(peer.output().c_str() + at + 7));
}

// Runs op on io until it finishes, for at most `limit`; nothing (and a test
// failure) when it does not finish in time, so a stuck step never hangs a test.
template <class T>
std::optional<T> run_step(boost::asio::io_context& io, boost::asio::awaitable<T> op,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, op = std::move(op)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
      },
      [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "a test step threw";
      });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!out && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!out) ADD_FAILURE() << "a test step did not finish in time";
  return out;
}

// Runs `body` (a coroutine) on `ioc` for at most `limit`.
template <class F>
void run_coro(boost::asio::io_context& ioc, F&& body,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Runs `io` until `f` is ready, for at most `limit`; true when it is.
template <class T>
bool run_until(boost::asio::io_context& io, std::future<T>& f,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_for(std::chrono::milliseconds(20));
  }
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A test CA (ca.pem) and a certificate it signed for localhost and 127.0.0.1
// (cert.pem, key.pem), all in `dir`.
inline bool make_test_ca(const TempDir& dir) {
  const std::string ext = dir.write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string cmd =
      "(cd '" + dir.path().string() + "' && openssl req -x509" + key +
      "-days 2 -subj /CN=zorvik-test-ca -keyout ca.key -out ca.pem && openssl req" + key +
      "-subj /CN=localhost -keyout key.pem -out csr.pem && openssl x509 -req -in csr.pem "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile '" + ext +
      "' -out cert.pem) >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Settings of Debian's v2ray with one VLESS inbound over plain TCP on
// 127.0.0.1:port for the client `uuid`, and a freedom outbound.
inline std::string v2ray_vless_config(std::uint16_t port, const std::string& uuid) {
  return R"({"log":{"loglevel":"warning"},
    "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"vless",
      "settings":{"clients":[{"id":")" + uuid + R"("}],"decryption":"none"},
      "streamSettings":{"network":"tcp"}}],
    "outbounds":[{"protocol":"freedom"}]})";
}

inline std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorvik::testing
