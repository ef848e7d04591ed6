// The client against `openssl s_server -tls1_3` and `gnutls-serv` on
// 127.0.0.1, driven over a blocking TCP socket: server certificates of every
// key type, and client certificates when the server asks for one. Every wait
// has a time limit and the server process is killed when a test ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/tls13/connection.hpp"
#include "tests/peers/peer_process.hpp"

namespace zorvik::tls13 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Runs the client against real TLS servers started as child processes. Pki makes the certificates
// with the openssl tool, ServerSetup or GnutlsSetup starts a server and makes the client trust the
// test CA, and Driver carries bytes between the socket and the ClientConnection. A test first
// starts the setup, then adjusts its config, and only then starts the connection, so that its
// changes take effect. Data is checked from both ends: in the server's printed output and in the
// text the client decrypts. This limit applies to each single wait, not to a whole test.
constexpr auto kWait = std::chrono::seconds(10);

// True only for exit status 0, so a command stopped by `timeout` counts as failed. The string goes
// through the shell unquoted, so its arguments must hold no spaces or shell characters.
bool run(const std::string& cmd) {
  // `timeout` bounds every helper command, so a stuck tool cannot hang a test.
  return std::system(("timeout 60 " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and server certificates made for one test in a temporary folder.
struct Pki {
  fs::path dir;
  Pki() {
    char tmpl[] = "/tmp/zorvik-tls13-XXXXXX";
    // mkdtemp writes the chosen name into the array it is given, so the template has to be a
    // writable local and not a literal.
    dir = mkdtemp(tmpl);
    std::string d = dir.string();
    ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=zorvik-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem");
  }
  ~Pki() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A certificate for localhost and 127.0.0.1 with a key of `alg` ("rsa",
  // "rsa-pss", "p256", "p384", "ed25519"); returns the base path of
  // name.key/name.pem.
  std::string issue(const std::string& alg) {
    // The algorithm doubles as the file name: issue("p256") writes p256.key and p256.pem, and
    // asking for the same algorithm again overwrites them.
    return issue_as(alg, alg, "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "ca");
  }
  // A client certificate (extended key usage clientAuth) with a key of `alg`,
  // issued by the test CA or, with `ca` "other", by an unrelated one.
  std::string issue_client(const std::string& alg, const std::string& ca = "ca") {
    std::string d = dir.string();
    // The unrelated CA is created on first use and kept in the same folder. Servers here are only
    // told about ca.pem, so certificates from the other one do not verify.
    if (ca != "ca" && !fs::exists(dir / (ca + ".pem"))) {
      ok = ok && run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-days 2 -subj /CN=zorvik-" + ca + "-ca -keyout " + d + "/" + ca +
                     ".key -out " + d + "/" + ca + ".pem");
    }
    // The CA is part of the file name, for example client-p256-other, so the same key type issued
    // by two CAs does not collide.
    return issue_as(alg, "client-" + alg + "-" + ca, "/CN=zorvik-client-" + alg,
                    "extendedKeyUsage=clientAuth", ca);
  }
  // Makes a key, then a signing request, then the certificate signed by the chosen CA. The base
  // path is returned even when a step failed, so a caller must check `ok` or check that the files
  // load.
  std::string issue_as(const std::string& alg, const std::string& name,
                       const std::string& subject, const std::string& extension,
                       const std::string& ca) {
    std::string d = dir.string();
    std::string base = d + "/" + name;
    // Any name not listed here falls through to Ed25519.
    std::string genkey = alg == "rsa"       ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                         : alg == "rsa-pss" ? "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048"
                         : alg == "p256"    ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                         : alg == "p384"    ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"
                                            : "-algorithm ED25519";
    // The extension is put into the request and has to be carried over with -copy_extensions;
    // without that the certificate would lack its host names or key usage. The && chain stops at
    // the first failing step.
    ok = ok && run("openssl genpkey " + genkey + " -out " + base + ".key") &&
         run("openssl req -new -key " + base + ".key -subj " + subject + " -addext " +
             extension + " -out " + base + ".csr") &&
         run("openssl x509 -req -in " + base + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
             "/" + ca + ".key -CAcreateserial -days 2 -copy_extensions copy -out " + base +
             ".pem");
    return base;
  }
  // Once false it stays false, since each later step is combined with the old value. One check
  // after several issue calls therefore covers them all.
  bool ok = false;
};

// One `openssl s_server` process with its stdin and merged stdout/stderr.
class Server {
 public:
  // Takes the arguments by value because execvp wants pointers to mutable characters, and these
  // strings must stay alive until the child has called it.
  explicit Server(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec stops the original pipe ends from leaking into the server. The copies that
    // dup2 places on descriptors 0, 1 and 2 do not inherit the flag, so they survive the exec.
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
      // execvp finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      // Reached only if the exec failed. _exit leaves without running the test program's exit
      // handlers in the forked copy.
      _exit(127);
    }
    close(in[0]);
    // The parent must give up its write end, or reading the server's output would never report end
    // of file after the server has gone.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The port: "ACCEPT 127.0.0.1:<port>".
    std::string line;
    if (wait_for("ACCEPT 127.0.0.1:")) {
      // The searched text is 17 characters long, so `at` points to the first digit, and atoi stops
      // at the first character after the number. If the line never comes the port stays 0, which
      // ServerSetup::start checks for.
      std::size_t at = output_.find("ACCEPT 127.0.0.1:") + 17;
      port_ = std::atoi(output_.c_str() + at);
    }
  }
  ~Server() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      // SIGKILL cannot be ignored, so the waitpid that follows does not hang on a server that is
      // still busy; it also reaps the child so that no zombie remains.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  // s_server sends the line to the client, but takes certain letters at the start of a line as
  // commands, such as K for a key update. Text meant as data must not begin with one of those.
  void type(const std::string& line) {
    ssize_t n = ::write(stdin_, line.data(), line.size());
    (void)n;
  }
  // Reads the server's output until it holds `text` or the time is up.
  bool wait_for(const std::string& text) {
    // The search covers all output gathered so far, so text printed before the call matches at
    // once. Each awaited marker therefore has to be distinct within a test.
    auto deadline = Clock::now() + kWait;
    while (output_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // Polling in slices of 100 ms lets the loop look at the deadline even when the server prints
      // nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      // End of file or a read error ends the wait early; the final search still decides the
      // result.
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_.find(text) != std::string::npos;
  }
  // Holds what wait_for has read so far, not everything the server may have written.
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
    // With one second as the limit, a silent server makes recv return -1, and pump gets to check
    // its own longer deadline.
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
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would kill the test program. A failed send
      // is not reported here; the caller learns of it from the receiving side.
      ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Exchanges bytes until `done` holds, the connection fails, or time is up.
  template <class Done>
  Result<void> pump(Done done) {
    auto deadline = Clock::now() + kWait;
    // Sends what is already queued, such as the ClientHello or a write made just before. Without
    // it both sides could wait for each other.
    flush();
    // `done` is asked before the first recv, so data that is already decrypted satisfies it
    // without waiting for more from the network.
    while (!done() && Clock::now() < deadline) {
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return Error(ErrorKind::unexpected_eof, "server closed the connection");
      if (n < 0) continue;  // receive time-out: check the deadline again
      auto r = conn_.receive(ByteView(buf, static_cast<std::size_t>(n)));
      // Flushes before looking at the result, because a failed receive may have queued an alert
      // for the server. The wrong-host-name test waits for the server to print that alert.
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
    // The condition does the reading: each time pump asks, it drains the decrypted data into
    // received_ and then searches it. received_ is kept between calls, so the result holds all
    // text since the connection began, and text that came earlier matches at once.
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

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The identity in base.pem (certificate) and base.key (private key).
std::shared_ptr<const ClientIdentity> load_identity(const std::string& base) {
  // Gives null for a missing file, for contents that do not parse and for a key that
  // make_client_identity refuses, so the tests only need to check the pointer.
  std::unique_ptr<BIO, BioFree> cert_in(BIO_new_file((base + ".pem").c_str(), "r"));
  std::unique_ptr<BIO, BioFree> key_in(BIO_new_file((base + ".key").c_str(), "r"));
  if (!cert_in || !key_in) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  // A shared_ptr calls EVP_PKEY_free when the last owner goes, which lets the identity keep the
  // key after this function returns.
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  if (!cert || !key) return nullptr;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output buffer itself; the bytes are copied into
  // `leaf` and the buffer goes back through OPENSSL_free.
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return nullptr;
  Bytes leaf(der, der + len);
  OPENSSL_free(der);
  auto id = make_client_identity({leaf}, key);
  return id ? *id : nullptr;
}

// Members are destroyed in reverse order, so the server is killed before `pki` removes the folder
// with its certificate files. The CA exists as soon as the object does, which lets tests put the
// path of ca.pem into the arguments for start.
struct ServerSetup {
  Pki pki;
  std::optional<Server> server;
  std::shared_ptr<ClientConfig> config = std::make_shared<ClientConfig>();

  // Starts s_server with a certificate of `alg` and the extra arguments.
  void start(const std::string& alg, std::vector<std::string> extra) {
    // A failed ASSERT only returns from this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(pki.ok);
    std::string base = pki.issue(alg);
    ASSERT_TRUE(pki.ok);
    // Port 0 lets the system pick a free port, which Server then reads from the output. With
    // -naccept 1 the server takes one connection, so each connection needs its own setup.
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-tls1_3",
                                     "-naccept", "1",       "-cert",       base + ".pem",
                                     "-key",     base + ".key"};
    args.insert(args.end(), extra.begin(), extra.end());
    server.emplace(args);
    ASSERT_GT(server->port(), 0) << server->output();
    auto store = trust_store_from_pem_file((pki.dir / "ca.pem").string());
    ASSERT_TRUE(store);
    // Trusts the test CA. A test that wants another policy has to set it after start, or this line
    // would replace it.
    config->certificate_policy = web_pki_policy(*store);
  }
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(OpensslInterop, HandshakeAndDataForKeysSuitesAndGroups) {
  // `retry` is set where the server accepts only P-256: the client's first key share is for
  // another group, so the server must ask for a new hello. The last row caps the server's records
  // at 512 bytes and is the only one in which the server speaks ALPN.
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
    // The connection moves into the driver, so from here on it is reached through d.conn().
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
    // The text is 18 + 40000 + 12 = 40030 bytes. A record holds at most 16384, so at least three
    // are needed: 16384, 16384 and 7262. The marker at the very end shows that the last one
    // arrived too.
    ASSERT_TRUE(d.conn().write(text("client-says-hello\n" + big + "\nclient-end\n")));
    d.flush();
    EXPECT_TRUE(s.server->wait_for("client-end"));
    // Needs no wait of its own: wait_for kept everything that was printed before the end marker.
    EXPECT_NE(s.server->output().find("client-says-hello"), std::string::npos);
    // Server to client.
    s.server->type("server-says-hello\n");
    auto got = d.read_until("server-says-hello");
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
  }
}

// After each update, data is sent in both directions. Text that arrives intact shows that both
// sides switched that direction's key at the same point in the stream.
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
  // Receiving the update queues the client's answer, and the flush inside pump sends it before the
  // condition is looked at again.
  ASSERT_TRUE(d.pump([&] { return d.conn().key_updates_received() == 1; }));
  s.server->type("after-server-update\n");
  auto updated = d.read_until("after-server-update");
  ASSERT_TRUE(updated) << updated.error() << "\n" << s.server->output();
  // The server can only read this if it accepted the client's answering update, since the text is
  // sealed under the new key.
  ASSERT_TRUE(d.conn().write(text("after-client-answer\n")));
  d.flush();
  EXPECT_TRUE(s.server->wait_for("after-client-answer"));
  // We update ours and ask the server to follow.
  ASSERT_TRUE(d.conn().key_update(true));
  ASSERT_TRUE(d.conn().write(text("after-client-update\n")));
  d.flush();
  EXPECT_TRUE(s.server->wait_for("after-client-update"));
  // A peer that was asked to update must do so before its next application data, so this line
  // reaches the client under the server's new key.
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
  // The system's store does not know the CA made for this test. The host name below is the right
  // one, so only the missing trust can fail the handshake.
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
    // X25519 comes first and gets the first key share, so a server limited to P-256 has to ask for
    // a retry, while P-256 is still on offer to make that retry succeed.
    s.config->groups = {std::make_shared<RealityX25519Group>(), std::make_shared<Secp256r1Group>()};
    int calls = 0;
    auto generator = [&calls](ByteView, KeyExchange* kx) {
      ++calls;
      std::array<std::uint8_t, 32> id{};
      // The id depends on the raw view being there, but the server accepts either value; it merely
      // echoes the id, and the client checks the echo.
      if (kx != nullptr && kx->as_raw_ecdhe() != nullptr) id.fill(0x5c);
      return id;
    };
    auto conn = ClientConnection::start(s.config, "localhost", generator);
    ASSERT_TRUE(conn);
    Driver d(s.server->port(), std::move(*conn));
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    // One call in both rounds: the hello after a retry repeats the id instead of generating a new
    // one.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d.conn().hello_retry_requested(), retry);
  }
}

TEST(ClientIdentity, RefusesAKeyThatIsNotTheCertificates) {
  Pki pki;
  std::string a = pki.issue_client("p256");
  std::string b = pki.issue_client("ed25519");
  ASSERT_TRUE(pki.ok);
  auto good = load_identity(a);
  auto other = load_identity(b);
  ASSERT_TRUE(good && other);
  // Both identities are valid by themselves, so the refusal can only come from pairing one's chain
  // with the other's key.
  auto mixed = make_client_identity(good->chain, other->key);
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().message().find("the key does not belong to the certificate"),
            std::string::npos);
  EXPECT_FALSE(make_client_identity({}, good->key));
  EXPECT_FALSE(make_client_identity(good->chain, nullptr));
  // The remaining refusals are an empty chain, a missing key and, here, a chain entry that is not
  // a certificate.
  EXPECT_FALSE(make_client_identity({Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}, good->key));
}

TEST(ClientIdentity, SchemeFollowsOurPreferenceWithinTheServersList) {
  Pki pki;
  std::string rsa = pki.issue_client("rsa");
  std::string pss = pki.issue_client("rsa-pss");
  std::string p384 = pki.issue_client("p384");
  ASSERT_TRUE(pki.ok);
  auto rsa_id = load_identity(rsa);
  auto pss_id = load_identity(pss);
  auto p384_id = load_identity(p384);
  ASSERT_TRUE(rsa_id && pss_id && p384_id);
  const auto ours = default_signature_schemes();
  // `accepted` stands for the server's list, and an expected 0 means no scheme fits. In the first
  // row the server names SHA-512 first, yet SHA-256 is chosen because our order decides. In the
  // third row the RSA-PSS key passes over the rsae scheme, which is for plain RSA keys, and takes
  // the pss one.
  struct Case {
    // Borrowed from the identities above, which outlive the table.
    EVP_PKEY* key;
    std::vector<std::uint16_t> accepted;
    std::uint16_t expected;
  } cases[] = {
      {rsa_id->key.get(), {kRsaPssRsaeSha512, kRsaPssRsaeSha256}, kRsaPssRsaeSha256},
      {rsa_id->key.get(), {kEcdsaSecp256r1Sha256, kRsaPssPssSha256}, 0},
      {pss_id->key.get(), {kRsaPssRsaeSha256, kRsaPssPssSha384}, kRsaPssPssSha384},
      // The curve decides among the ECDSA schemes.
      {p384_id->key.get(), {kEcdsaSecp256r1Sha256, kEcdsaSecp384r1Sha384}, kEcdsaSecp384r1Sha384},
      {p384_id->key.get(), {kEcdsaSecp256r1Sha256, 0x0401 /* rsa_pkcs1_sha256 */}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_signature_scheme(c.key, ours, c.accepted), c.expected);
  }
}

// s_server demanding a client certificate from the test CA: each key type
// signs with the scheme it should, and the server accepts it.
TEST(OpensslInterop, ClientCertificateAcceptedForEveryKeyType) {
  struct Case {
    const char* alg;
    std::uint16_t scheme;
  } cases[] = {{"rsa", kRsaPssRsaeSha256},  {"rsa-pss", kRsaPssPssSha256},
               {"p256", kEcdsaSecp256r1Sha256}, {"p384", kEcdsaSecp384r1Sha384},
               {"ed25519", kEd25519}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    ServerSetup s;
    std::string ca = (s.pki.dir / "ca.pem").string();
    // -Verify makes the server demand a certificate, and -verify_return_error makes a failed check
    // end the connection; without it s_server reports the error and carries on.
    ASSERT_NO_FATAL_FAILURE(
        s.start("p256", {"-Verify", "1", "-verify_return_error", "-CAfile", ca}));
    // Issued after the server has started, which works because the server needs only the CA file
    // to judge it.
    s.config->client_identity = load_identity(s.pki.issue_client(c.alg));
    ASSERT_TRUE(s.config->client_identity);
    auto conn = ClientConnection::start(s.config, "localhost");
    ASSERT_TRUE(conn);
    Driver d(s.server->port(), std::move(*conn));
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_TRUE(d.conn().certificate_requested());
    EXPECT_EQ(d.conn().client_signature_scheme(), c.scheme);
    // The server only reads application data after accepting our flight.
    ASSERT_TRUE(d.conn().write(text("authenticated-client\n")));
    d.flush();
    EXPECT_TRUE(s.server->wait_for("authenticated-client")) << s.server->output();
    s.server->type("welcome\n");
    auto got = d.read_until("welcome");
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    // The server prints the subject of the certificate it received, so this shows that the
    // identity of this very key type arrived.
    EXPECT_NE(s.server->output().find("CN = zorvik-client-" + std::string(c.alg)),
              std::string::npos)
        << s.server->output();
  }
}

// The ways a demanded client certificate can be missing: none configured,
// one from a CA the server does not trust, and one whose key the server's
// signature_algorithms rule out (the client then answers with no
// certificate instead of a signature the server would refuse).
TEST(OpensslInterop, ClientCertificateRefused) {
  // `presented` tells whether the client sends a certificate at all. In the last row the server
  // asks for ECDSA signatures only, which an RSA key cannot make, so the client holds its
  // certificate back.
  struct Case {
    const char* name;
    const char* alg;  // nullptr: no identity
    const char* ca;
    std::vector<std::string> server_args;
    bool presented;
  } cases[] = {
      {"no identity", nullptr, "ca", {}, false},
      {"untrusted issuer", "p256", "other", {}, true},
      {"no usable scheme", "rsa", "ca", {"-client_sigalgs", "ECDSA+SHA256"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup s;
    std::vector<std::string> args = {"-Verify", "1", "-verify_return_error", "-CAfile",
                                     (s.pki.dir / "ca.pem").string()};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    ASSERT_NO_FATAL_FAILURE(s.start("p256", args));
    if (c.alg != nullptr) {
      s.config->client_identity = load_identity(s.pki.issue_client(c.alg, c.ca));
      ASSERT_TRUE(s.config->client_identity);
    }
    auto conn = ClientConnection::start(s.config, "localhost");
    ASSERT_TRUE(conn);
    Driver d(s.server->port(), std::move(*conn));
    // Our side of the handshake completes before the server has judged the
    // certificate; the refusal arrives as an alert right after it.
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_TRUE(d.conn().certificate_requested());
    // The scheme is nonzero only if the client signed, so it shows whether a certificate was
    // presented.
    EXPECT_EQ(d.conn().client_signature_scheme() != 0, c.presented);
    ASSERT_TRUE(d.conn().write(text("should-not-arrive\n")));
    d.flush();
    // The server does not send this text, so the read can end only with an error, and the checks
    // below require that error to be the server's alert.
    auto got = d.read_until("never");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("peer sent alert"), std::string::npos) << got.error();
    // The certificate_required alert answers an empty certificate message. A certificate from an
    // unknown issuer is refused with a different alert, so that case checks only the common part
    // of the message.
    if (!c.presented) {
      EXPECT_NE(got.error().message().find("certificate_required"), std::string::npos)
          << got.error();
    }
    EXPECT_EQ(s.server->output().find("should-not-arrive"), std::string::npos);
  }
}

// The server is started without -Verify and so requests nothing. A configured identity must then
// stay unused: no signature scheme is chosen, and the server still accepts the data.
TEST(OpensslInterop, IdentityNotSentUnlessAsked) {
  ServerSetup s;
  ASSERT_NO_FATAL_FAILURE(s.start("p256", {}));
  s.config->client_identity = load_identity(s.pki.issue_client("p256"));
  ASSERT_TRUE(s.config->client_identity);
  auto conn = ClientConnection::start(s.config, "localhost");
  ASSERT_TRUE(conn);
  Driver d(s.server->port(), std::move(*conn));
  ASSERT_TRUE(d.handshake());
  EXPECT_FALSE(d.conn().certificate_requested());
  EXPECT_EQ(d.conn().client_signature_scheme(), 0);
  ASSERT_TRUE(d.conn().write(text("anonymous\n")));
  d.flush();
  EXPECT_TRUE(s.server->wait_for("anonymous"));
}

// gnutls-serv in echo mode on a port picked free a moment before.
struct GnutlsSetup {
  Pki pki;
  std::optional<zorvik::testing::PeerProcess> server;
  int port = 0;
  std::shared_ptr<ClientConfig> config = std::make_shared<ClientConfig>();

  void start(const std::string& alg, std::vector<std::string> extra) {
    ASSERT_TRUE(pki.ok);
    std::string base = pki.issue(alg);
    ASSERT_TRUE(pki.ok);
    port = zorvik::testing::free_loopback_port();
    // gnutls-serv itself is the child, so the kill at the end reaches it.
    std::vector<std::string> argv = {"gnutls-serv", "--echo",
                                     "-p", std::to_string(port), "--x509certfile",
                                     base + ".pem", "--x509keyfile",
                                     base + ".key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server.emplace(argv);
    // It reports each address family once bound; IPv6 comes last.
    ASSERT_TRUE(server->wait_for("IPv6")) << server->output();
    auto store = trust_store_from_pem_file((pki.dir / "ca.pem").string());
    ASSERT_TRUE(store);
    config->certificate_policy = web_pki_policy(*store);
  }
};

TEST(GnutlsInterop, Ed25519AndRsaPssServerCertificates) {
  struct Case {
    const char* alg;
    std::uint16_t suite;
    const char* priority_suffix;
  } cases[] = {{"ed25519", TLS_AES_128_GCM_SHA256, ""},
               {"rsa-pss", TLS_AES_256_GCM_SHA384, ":-CIPHER-ALL:+AES-256-GCM"},
               {"rsa-pss", TLS_CHACHA20_POLY1305_SHA256, ":-CIPHER-ALL:+CHACHA20-POLY1305"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + c.priority_suffix);
    GnutlsSetup s;
    // -a: no CertificateRequest, only the server's certificate is at stake.
    const std::string priority =
        std::string("--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3") + c.priority_suffix;
    ASSERT_NO_FATAL_FAILURE(s.start(c.alg, {"-a", priority}));
    auto conn = ClientConnection::start(s.config, "localhost");
    ASSERT_TRUE(conn);
    Driver d(s.port, std::move(*conn));
    ASSERT_TRUE(d.connected());
    auto hs = d.handshake();
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_EQ(d.conn().cipher_suite(), c.suite);
    ASSERT_TRUE(d.conn().write(text("echo-through-gnutls\n")));
    d.flush();
    // The server echoes what it receives, so finding our own text proves both directions without
    // typing into the server.
    auto got = d.read_until("echo-through-gnutls");
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
  }
}

TEST(GnutlsInterop, RequiredClientCertificate) {
  for (bool with_identity : {true, false}) {
    SCOPED_TRACE(with_identity);
    GnutlsSetup s;
    // The server both insists on a certificate and verifies it against the test CA, so a client
    // without one is turned away.
    ASSERT_NO_FATAL_FAILURE(s.start(
        "rsa-pss", {"--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3", "--require-client-cert",
                    "--verify-client-cert", "--x509cafile",
                    (s.pki.dir / "ca.pem").string()}));
    if (with_identity) {
      s.config->client_identity = load_identity(s.pki.issue_client("ed25519"));
      ASSERT_TRUE(s.config->client_identity);
    }
    auto conn = ClientConnection::start(s.config, "localhost");
    ASSERT_TRUE(conn);
    Driver d(s.port, std::move(*conn));
    auto hs = d.handshake();
    // Succeeds with and without an identity, because the client finishes before the server has
    // judged its answer. The difference shows up only in the read below.
    ASSERT_TRUE(hs) << hs.error() << "\n" << s.server->output();
    EXPECT_TRUE(d.conn().certificate_requested());
    ASSERT_TRUE(d.conn().write(text("echo-with-client-cert\n")));
    d.flush();
    auto got = d.read_until("echo-with-client-cert");
    if (with_identity) {
      EXPECT_EQ(d.conn().client_signature_scheme(), kEd25519);
      EXPECT_TRUE(got) << (got ? "" : got.error().to_string()) << "\n" << s.server->output();
    } else {
      // Without an identity the echo never comes; the server's alert ends the read instead.
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find("peer sent alert"), std::string::npos) << got.error();
    }
  }
}

}  // namespace
}  // namespace zorvik::tls13
