// The SOCKS server on the engine's worker loops: connections accepted in a
// burst by one loop are dealt out to the others, and each connection lives on
// the loop it was accepted onto. The evidence is the kernel's own: every loop
// has an epoll instance of its own, and /proc/self/fdinfo lists which sockets
// each one watches; the client's socket and the socket dialled for it must be
// watched by the same loop.
#include "inbound/socks/proxy_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace zorvik::proxy_test {
namespace {

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

struct SocketEnds {
  std::uint16_t local = 0;
  std::uint16_t peer = 0;
};

// Every connected TCP socket of this process by descriptor, with its ports.
std::map<int, SocketEnds> connected_sockets() {
  std::map<int, SocketEnds> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    out[fd] = {port_of(local), port_of(peer)};
  }
  ::closedir(d);
  return out;
}

// For every descriptor watched by an epoll instance of this process: that
// instance's descriptor.
std::map<int, int> watching_epoll() {
  std::map<int, int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[256] = {};
    const auto n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream words(line);
      std::string key;
      int watched = -1;
      if (words >> key >> watched && key == "tfd:") out[watched] = std::stoi(name);
    }
  }
  ::closedir(d);
  return out;
}

// An origin that keeps every connection: for each it reads one byte (the
// client's number) and answers it, then holds the connection open.
class HoldingOrigin {
 public:
  HoldingOrigin() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HoldingOrigin() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) ::close(fd);
  }

  void serve(int count) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t number = 0;
        if (::recv(fd, &number, 1, 0) == 1) {
          std::lock_guard lock(mutex_);
          dialled_port_[number] = ntohs(peer.sin_port);
          ::send(fd, &number, 1, MSG_NOSIGNAL);
        }
        held_.push_back(fd);
      }
    });
  }
  // The local port of the socket the engine dialled for client `number`.
  std::uint16_t dialled_port(std::uint8_t number) {
    std::lock_guard lock(mutex_);
    auto it = dialled_port_.find(number);
    return it == dialled_port_.end() ? 0 : it->second;
  }

  std::uint16_t port = 0;

 private:
  int listen_fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::map<std::uint8_t, std::uint16_t> dialled_port_;
};

class WorkerLoops : public ServersFixture {};

TEST_F(WorkerLoops, ABurstSpreadsOverTheLoopsAndEachConnectionStaysOnItsOwn) {
  constexpr int kLoops = 4;
  constexpr int kClients = 32;
  loops = std::make_unique<io::EventLoops>(kLoops);
  start_servers();
  // Mode 2 sends everything direct, but a connection needs a current line.
  select_socks5_outbound(testing::free_loopback_port());
  HoldingOrigin origin;
  origin.serve(kClients);

  // The burst: every client connects before any of them speaks.
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = dial(socks_port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int fd : clients) send_all(fd, {5, 1, 0});
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(read_n(clients[i], 2), (Bytes{5, 0}));
  const Bytes connect = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(origin.port >> 8),
                         static_cast<std::uint8_t>(origin.port & 0xff)};
  for (int fd : clients) send_all(fd, connect);
  for (int i = 0; i < kClients; ++i) {
    const Bytes reply = read_n(clients[i], 10);
    ASSERT_EQ(reply.size(), 10u) << "client " << i;
    ASSERT_EQ(reply[1], 0) << "client " << i;  // succeeded
  }
  // The origin takes the connections in whatever order they were dialled.
  for (int i = 0; i < kClients; ++i) send_all(clients[i], {static_cast<std::uint8_t>(i)});
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(read_n(clients[i], 1), Bytes{static_cast<std::uint8_t>(i)}) << "client " << i;
  }

  // Every connection is open at both ends now: look at who watches what.
  const auto sockets = connected_sockets();
  const auto epoll_of = watching_epoll();
  std::set<int> loops_used;
  for (int i = 0; i < kClients; ++i) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(clients[i], reinterpret_cast<sockaddr*>(&local), &len);
    const std::uint16_t client_port = ntohs(local.sin_port);
    const std::uint16_t dialled_port = origin.dialled_port(static_cast<std::uint8_t>(i));
    ASSERT_NE(dialled_port, 0) << "client " << i;
    int accepted = -1, dialled = -1;
    for (const auto& [fd, ends] : sockets) {
      if (ends.local == socks_port && ends.peer == client_port) accepted = fd;
      if (ends.local == dialled_port && ends.peer == origin.port) dialled = fd;
    }
    ASSERT_GE(accepted, 0) << "client " << i;
    ASSERT_GE(dialled, 0) << "client " << i;
    ASSERT_TRUE(epoll_of.contains(accepted)) << "client " << i;
    ASSERT_TRUE(epoll_of.contains(dialled)) << "client " << i;
    EXPECT_EQ(epoll_of.at(accepted), epoll_of.at(dialled))
        << "client " << i << ": its two sockets are watched by different loops";
    loops_used.insert(epoll_of.at(accepted));
  }
  // Dealt in turn: every loop got its share of the burst.
  EXPECT_EQ(loops_used.size(), static_cast<std::size_t>(kLoops));

  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace zorvik::proxy_test
