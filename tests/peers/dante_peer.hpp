// Dante (danted) on 127.0.0.1 as a SOCKS5 server without authentication that
// allows CONNECT and UDP ASSOCIATE from loopback and relays UDP replies to it.
#pragma once

#include "tests/peers/peer_process.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::testing {

class DantePeer {
 public:
  // Starts danted on `port`, or on a free port; a free port may be taken by
  // another program before danted binds it, so that case starts again on a
  // new one. up() tells whether it listens; its files go to `dir`.
  explicit DantePeer(const TempDir& dir, std::uint16_t port = 0) : dir_(dir) {
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
      port_ = port ? port : free_loopback_port();
      const std::string conf =
          "logoutput: " + dir.file("danted.log") + "\n"
          "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
          "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
          "user.privileged: root\nuser.unprivileged: nobody\n"
          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
          "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
      // setpriv: danted dies with the test even when a crash skips destructors.
      process_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "danted", "-f",
                                   dir.write("danted.conf", conf), "-N", "1", "-p",
                                   dir.file("danted.pid")},
          dir.file("stderr.log"));
      up_ = wait_tcp_port(port_);
      if (!up_) process_.reset();
    }
  }

  bool up() const { return up_; }
  std::uint16_t port() const { return port_; }
  // What danted wrote, for failure messages.
  std::string log() const {
    return read_file_text(dir_.file("stderr.log")) + read_file_text(dir_.file("danted.log"));
  }

 private:
  const TempDir& dir_;
  std::unique_ptr<PeerProcess> process_;
  std::uint16_t port_ = 0;
  bool up_ = false;
};

}  // namespace zorvik::testing
