// Test material for the TLS layer's tests: a throw-away PKI made with the
// openssl tool (a CA, a server certificate for "server.test" and 127.0.0.1,
// a client certificate, and an unrelated CA), a scoped replacement of the
// process-wide trust settings, and a loopback connect as a leaf stream.
#pragma once

#include "common/io/any_stream.hpp"
#include "relay/tls/cert.hpp"
#include "relay/tls/client_config.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::tls::testing {

struct TestPki {
  explicit TestPki(const zorvik::testing::TempDir& dir) {
    const std::string d = dir.path().string();
    dir.write("server.cnf", "subjectAltName=DNS:server.test,IP:127.0.0.1\n");
    dir.write("client.cnf", "extendedKeyUsage=clientAuth\n");
    const std::string req = "timeout 30 openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string script =
        "cd '" + d + "' && " + req +
        "-x509 -days 2 -keyout ca.key -out ca.pem -subj '/CN=Zorvik Test CA' >/dev/null 2>&1 && " +
        req + "-x509 -days 2 -keyout rogue.key -out rogue.pem -subj '/CN=Rogue CA' >/dev/null 2>&1 && " +
        req + "-keyout server.key -out server.csr -subj '/CN=server.test' >/dev/null 2>&1 && "
        "timeout 30 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.cnf >/dev/null 2>&1 && " +
        req + "-keyout client.key -out client.csr -subj '/CN=zorvik client' >/dev/null 2>&1 && "
        "timeout 30 openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2 -extfile client.cnf >/dev/null 2>&1";
    ok = std::system(script.c_str()) == 0;
    ca_pem = zorvik::testing::read_file_text(dir.file("ca.pem"));
    rogue_pem = zorvik::testing::read_file_text(dir.file("rogue.pem"));
    client_pem = zorvik::testing::read_file_text(dir.file("client.pem"));
    client_key_pem = zorvik::testing::read_file_text(dir.file("client.key"));
    server_cert = dir.file("server.pem");
    server_key = dir.file("server.key");
    ca_file = dir.file("ca.pem");
  }

  bool ok = false;
  std::string ca_pem, rogue_pem, client_pem, client_key_pem;
  std::string server_cert, server_key, ca_file;
};

// Replaces the process-wide trust settings while it lives.
class ScopedTrust {
 public:
  // Roots from `roots_pem`; with `client`, the client identity made from the
  // stored forms of the PKI's client certificate and key; `service_root_pem`
  // as the service's root.
  ScopedTrust(const std::string& roots_pem, const TestPki* client = nullptr,
              const std::string& service_root_pem = {}) {
    auto t = std::make_shared<TrustSettings>();
    t->service_root_pem = service_root_pem;
    auto roots = RootStore::from_pem(roots_pem);
    if (roots) t->roots = *roots;
    if (client != nullptr) {
      const std::uint8_t key = 0xa7;
      t->client_cert = cert::client_auth_from_stored(cert::encrypt_cert(client->client_pem, key),
                                                     cert::encrypt_cert(client->client_key_pem, key),
                                                     key);
    }
    previous_ = replace_trust(std::move(t));
  }
  ~ScopedTrust() { replace_trust(std::move(previous_)); }
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::shared_ptr<const TrustSettings> previous_;
};

// A test peer program serving with a certificate for localhost and
// 127.0.0.1 from a fresh test CA, which the engine trusts while the value
// lives. `argv` is the program and its first flags; "-cert", "-key" and
// `flags` follow. `port` is what the peer prints as "LISTEN <port>" (0 when
// it did not start).
struct TrustedPeer {
  zorvik::testing::TempDir dir;
  std::unique_ptr<ScopedTrust> trust;
  std::unique_ptr<zorvik::testing::PeerProcess> process;
  std::uint16_t port = 0;

  TrustedPeer(std::vector<std::string> argv, const std::vector<std::string>& flags) {
    if (!zorvik::testing::make_test_ca(dir)) return;
    trust = std::make_unique<ScopedTrust>(zorvik::testing::read_file_text(dir.file("ca.pem")));
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    argv.insert(argv.end(), {"-cert", dir.file("cert.pem"), "-key", dir.file("key.pem")});
    argv.insert(argv.end(), flags.begin(), flags.end());
    process = std::make_unique<zorvik::testing::PeerProcess>(argv, dir.file("peer.log"));
    port = zorvik::testing::listen_port(*process);
  }
  std::string log() { return process ? process->output() : std::string(); }
};

// A blocking loopback connect, wrapped as a leaf stream; an empty stream when
// it fails.
inline AnyStream connect_loopback(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return AnyStream();
  return AnyStream(std::move(s));
}

}  // namespace zorvik::tls::testing
