// Test helpers: a peer program run for one test (killed when the test ends),
// a free loopback port, and running a coroutine under a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// ASSERT_TRUE for coroutine bodies, where `return` is not allowed: records
// the failure and ends the coroutine. Accepts a streamed message.
#define CO_ASSERT_TRUE(cond) \
  if (cond)                  \
    ;                        \
  else                       \
    co_return ADD_FAILURE() << "Expected true: " #cond " "

namespace zorvik::testing {

// Runs `cmd` through the shell with a time limit; true when it succeeded.
inline bool run_command(const std::string& cmd) {
  return std::system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A temporary folder removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zorvik-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str(const std::string& name) const { return (path / name).string(); }
};

// A port that was free on 127.0.0.1 a moment ago (for peers that cannot
// report the port they chose).
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// One child process whose merged stdout and stderr go to a temporary file
// (a pipe could fill up and stall a chatty peer while the test is busy).
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    char tmpl[] = "/tmp/zorvik-peer-out-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return;
    log_path_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fd);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!log_path_.empty()) unlink(log_path_.c_str());
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits until the output holds `text` (searched from `from`) or the time is up.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output().find(text, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(20'000);
    }
    return output_.find(text, from) != std::string::npos;
  }
  // The output so far.
  const std::string& output() {
    std::ifstream in(log_path_, std::ios::binary);
    output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::string output_;
};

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

}  // namespace zorvik::testing
