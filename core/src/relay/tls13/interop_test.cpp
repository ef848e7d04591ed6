// The client against `openssl s_server -tls1_3` on 127.0.0.1, driven over a
// blocking TCP socket. Every wait has a time limit and the server process is
// killed when a test ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/tls13/connection.hpp"

namespace zorvik::tls13 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

bool run(const std::string& cmd) {
  // `timeout` bounds every helper command, so a stuck tool cannot hang a test.
  return std::system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and server certificates made for one test in a temporary folder.
struct Pki {
  fs::path dir;
  Pki() {
    char tmpl[] = "/tmp/zorvik-tls13-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string d = dir.string();
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=zorvik-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem");
  }
  ~Pki() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A certificate for localhost and 127.0.0.1 with a key of `alg` ("rsa",
  // "p256", "p384", "ed25519"); returns the base path of name.key/name.pem.
  std::string issue(const std::string& alg) {
    std::string d = dir.string();
    std::string base = d + "/" + alg;
    std::string genkey = alg == "rsa"     ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                         : alg == "p256"  ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                         : alg == "p384"  ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"
                                          : "-algorithm ED25519";
    ok = ok && run("openssl genpkey " + genkey + " -out " + base + ".key") &&
         run("openssl req -new -key " + base + ".key -subj /CN=localhost "
             "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out " + base + ".csr") &&
         run("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + base + ".pem");
    return base;
  }
  bool ok = false;
};

// One `openssl s_server` process with its stdin and merged stdout/stderr.
class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> argv;
      static std::string prog = "openssl";
      argv.push_back(prog.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The port: "ACCEPT 127.0.0.1:<port>".
    std::string line;
    if (wait_for("ACCEPT 127.0.0.1:")) {
      std::size_t at = output_.find("ACCEPT 127.0.0.1:") + 17;
      port_ = std::atoi(output_.c_str() + at);
    }
  }
  ~Server() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  void type(const std::string& line) {
    ssize_t n = ::write(stdin_, line.data(), line.size());
    (void)n;
  }
  // Reads the server's output until it holds `text` or the time is up.
  bool wait_for(const std::string& text) {
    auto deadline = Clock::now() + kWait;
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string output_;
};

// The sans-I/O client over a TCP socket with a receive time-out.
class Driver {
 public:
  Driver(int port, ClientConnection conn) : conn_(std::move(conn)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Driver() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  ClientConnection& conn() { return conn_; }

  void flush() {
    Bytes out = conn_.take_output();
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Exchanges bytes until `done` holds, the connection fails, or time is up.
  template <class Done>
  Result<void> pump(Done done) {
    auto deadline = Clock::now() + kWait;
    flush();
    while (!done() && Clock::now() < deadline) {
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return Error(ErrorKind::unexpected_eof, "server closed the connection");
      if (n < 0) continue;  // receive time-out: check the deadline again
      auto r = conn_.receive(ByteView(buf, static_cast<std::size_t>(n)));
      flush();
      if (!r) return r;
    }
    if (!done()) return Error(ErrorKind::timed_out, "timed out");
    return {};
  }
  Result<void> handshake() {
    return pump([this] { return conn_.handshake_complete(); });
  }
  // Reads application data until it contains `text`.
  Result<std::string> read_until(const std::string& text) {
    auto r = pump([&] {
      std::uint8_t buf[4096];
      std::size_t n;
      while ((n = conn_.read(buf)) > 0) received_.append(reinterpret_cast<char*>(buf), n);
      return received_.find(text) != std::string::npos;
    });
    if (!r) return r.error();
    return received_;
  }

 private:
  ClientConnection conn_;
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

struct ServerSetup {
  Pki pki;
  std::optional<Server> server;
  std::shared_ptr<ClientConfig> config = std::make_shared<ClientConfig>();

  // Starts s_server with a certificate of `alg` and the extra arguments.
  void start(const std::string& alg, std::vector<std::string> extra) {
    ASSERT_TRUE(pki.ok);
    std::string base = pki.issue(alg);
    ASSERT_TRUE(pki.ok);
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-tls1_3",
                                     "-naccept", "1",       "-cert",       base + ".pem",
                                     "-key",     base + ".key"};
    args.insert(args.end(), extra.begin(), extra.end());
    server.emplace(args);
    ASSERT_GT(server->port(), 0) << server->output();
    auto store = trust_store_from_pem_file((pki.dir / "ca.pem").string());
    ASSERT_TRUE(store);
    config->certificate_policy = web_pki_policy(*store);
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(OpensslInterop, HandshakeAndDataForKeysSuitesAndGroups) {
  struct Case {
    const char* alg;
    std::vector<std::string> server_args;
    std::uint16_t suite;
    bool retry;
  } cases[] = {
      {"rsa", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, TLS_AES_128_GCM_SHA256, false},
      {"p256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, TLS_AES_256_GCM_SHA384, false},
      {"p384", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, TLS_CHACHA20_POLY1305_SHA256,
       false},
      {"ed25519", {"-groups", "P-256"}, TLS_AES_128_GCM_SHA256, true},
      {"p256", {"-max_send_frag", "512", "-alpn", "h2"}, TLS_AES_128_GCM_SHA256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " " + c.server_args[0]);
    ServerSetup s;
    ASSERT_NO_FATAL_FAILURE(s.start(c.alg, c.server_args));
    s.config->alpn = {"h2", "http/1.1"};
    auto conn = ClientConnection::start(s.config, "localhost");
    ASSERT_TRUE(conn);
    Driver d(s.server->port(), std::move(*conn));
    ASSERT_TRUE(d.connected());
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_EQ(d.conn().cipher_suite(), c.suite);
    EXPECT_EQ(d.conn().hello_retry_requested(), c.retry);
    if (c.retry) {
      EXPECT_EQ(d.conn().key_exchange_group(), kGroupSecp256r1);
    }
    if (c.server_args[0] == "-max_send_frag") {
      EXPECT_EQ(d.conn().alpn_protocol(), "h2");
    }

    // Client to server, and a large write split into full records.
    std::string big(40000, 'z');
    ASSERT_TRUE(d.conn().write(text("client-says-hello\n" + big + "\nclient-end\n")));
    d.flush();
    EXPECT_TRUE(s.server->wait_for("client-end"));
    EXPECT_NE(s.server->output().find("client-says-hello"), std::string::npos);
    // Server to client.
    s.server->type("server-says-hello\n");
    auto got = d.read_until("server-says-hello");
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
  }
}

TEST(OpensslInterop, KeyUpdatesBothWays) {
  ServerSetup s;
  ASSERT_NO_FATAL_FAILURE(s.start("p256", {}));
  auto conn = ClientConnection::start(s.config, "localhost");
  ASSERT_TRUE(conn);
  Driver d(s.server->port(), std::move(*conn));
  ASSERT_TRUE(d.handshake());
  // A round trip first, so the server has finished its side of the handshake.
  ASSERT_TRUE(d.conn().write(text("ping\n")));
  d.flush();
  s.server->type("pong\n");
  ASSERT_TRUE(d.read_until("pong"));
  // The server updates its key and asks us to update ours.
  s.server->type("K\n");
  ASSERT_TRUE(d.pump([&] { return d.conn().key_updates_received() == 1; }));
  s.server->type("after-server-update\n");
  auto updated = d.read_until("after-server-update");
  ASSERT_TRUE(updated) << updated.error() << "\n" << s.server->output();
  ASSERT_TRUE(d.conn().write(text("after-client-answer\n")));
  d.flush();
  EXPECT_TRUE(s.server->wait_for("after-client-answer"));
  // We update ours and ask the server to follow.
  ASSERT_TRUE(d.conn().key_update(true));
  ASSERT_TRUE(d.conn().write(text("after-client-update\n")));
  d.flush();
  EXPECT_TRUE(s.server->wait_for("after-client-update"));
  s.server->type("after-server-answer\n");
  EXPECT_TRUE(d.read_until("after-server-answer"));
}

TEST(OpensslInterop, WrongHostNameFailsTheHandshake) {
  ServerSetup s;
  ASSERT_NO_FATAL_FAILURE(s.start("p256", {}));
  auto conn = ClientConnection::start(s.config, "wrong.example");
  ASSERT_TRUE(conn);
  Driver d(s.server->port(), std::move(*conn));
  auto hs = d.handshake();
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().message().find("bad_certificate"), std::string::npos) << hs.error();
  // The alert reached the server.
  EXPECT_TRUE(s.server->wait_for("bad certificate"));
}

TEST(OpensslInterop, UntrustedServerFails) {
  ServerSetup s;
  ASSERT_NO_FATAL_FAILURE(s.start("p256", {}));
  s.config->certificate_policy = web_pki_policy(system_trust_store());
  auto conn = ClientConnection::start(s.config, "localhost");
  Driver d(s.server->port(), std::move(*conn));
  auto hs = d.handshake();
  ASSERT_FALSE(hs);
  EXPECT_NE(hs.error().message().find("certificate verify failed"), std::string::npos);
}

TEST(OpensslInterop, SessionIdGeneratorWithRealityGroupAndRetry) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry);
    ServerSetup s;
    std::vector<std::string> extra;
    if (retry) extra = {"-groups", "P-256"};
    ASSERT_NO_FATAL_FAILURE(s.start("ed25519", extra));
    s.config->groups = {std::make_shared<RealityX25519Group>(), std::make_shared<Secp256r1Group>()};
    int calls = 0;
    auto generator = [&calls](ByteView, KeyExchange* kx) {
      ++calls;
      std::array<std::uint8_t, 32> id{};
      if (kx != nullptr && kx->as_raw_ecdhe() != nullptr) id.fill(0x5c);
      return id;
    };
    auto conn = ClientConnection::start(s.config, "localhost", generator);
    ASSERT_TRUE(conn);
    Driver d(s.server->port(), std::move(*conn));
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.conn().hello_retry_requested(), retry);
  }
}

}  // namespace
}  // namespace zorvik::tls13
