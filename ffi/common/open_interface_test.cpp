/*
 * Runs the reporting interface against a real HTTPS server on the loopback address, which has its
 * own thread and a certificate made for the test. The fixture scripts the server's status and
 * reply, supplies the clock from a variable and runs each coroutine to its end on a private
 * io_context. The tests then compare returned texts, quota counters and the deciphered requests.
 * The path and quota arithmetic tests use no server.
 */
#include "ffi/common/open_interface.hpp"

#include "ffi/common/api_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// A throw-away CA and a certificate for 127.0.0.1, made with the openssl tool.
struct TestCa {
  std::filesystem::path dir;
  bool ok = false;
  TestCa() {
    // The process id keeps parallel runs apart. Tests within one process can reuse the name in
    // turn, because the destructor removes the directory.
    dir = std::filesystem::temp_directory_path() / ("zorvik-report-ca-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // Makes the CA, then a server key and signing request, then signs the request with the CA. The
    // steps are joined by &&, so one failure makes the whole command fail. The subjectAltName
    // entry names the address the client connects to.
    const std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key "
        "-out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out srv.pem >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCa() { std::filesystem::remove_all(dir); }
};

// A one-request-at-a-time HTTPS server on 127.0.0.1:0 that answers with a
// scripted status and enciphered reply, and keeps the deciphered bodies.
class ReportServer {
 public:
  explicit ReportServer(const TestCa& ca) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file((ca.dir / "srv.pem").string());
    tls_.use_private_key_file((ca.dir / "srv.key").string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which base() reads back from the acceptor.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Started last: the acceptor is listening by now, so a client may connect before the first
    // accept, and stopping_ is initialised although it is declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the wake-up connection, so serve sees it when accept returns. The join
  // keeps the members alive until the thread is done with them.
  ~ReportServer() {
    boost::system::error_code ec;
    stopping_ = true;
    // A blocking accept does not notice a close from another thread: wake it.
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const {
    // Ends in two slashes, so tests that compare the recorded target also cover their removal by
    // report_url.
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "//";
  }

  // Guards the scripted answer and the request list below, which the test thread and the server
  // thread share.
  std::mutex mutex;
  unsigned status = 200;
  std::string reason;    // the server's own reason phrase; empty: the standard one
  std::string reply;     // plain text, enciphered before sending
  bool silent = false;   // accept and never answer
  std::vector<std::pair<std::string, std::string>> requests;  // target, deciphered body

 private:
  // Serves one connection per pass, at most 100, each with its own socket and TLS stream. A failed
  // handshake or read only ends that pass, so a client that gives up does not stop the server.
  void serve() {
    for (int i = 0; i < 100 && !stopping_; ++i) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      asio::ssl::stream<tcp::socket> s(std::move(sock), tls_);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      // Held to the end of the pass, through the reply or the silent wait, so requests() and
      // reply() block until then.
      std::lock_guard lock(mutex);
      auto plain = ApiService::decrypt_api_data(req.body());
      EXPECT_EQ(req.method(), http::verb::put);
      // Recorded before the reply goes out, so a test that has its answer also finds the request
      // in the list.
      requests.emplace_back(std::string(req.target()), plain ? *plain : "<undecipherable>");
      if (silent) {
        // Longer than the default request limit of 3 seconds, so the client gives up before the
        // connection is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        continue;
      }
      // The cast also lets through codes without an enumerator, such as 555; 11 stands for
      // HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      if (!reason.empty()) res.reason(reason);
      res.body() = ApiService::encrypt_api_data(reply);
      // Sets Content-Length from the body, so it must come after the body is assigned.
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(ec);
    }
  }

  // Must stay declared before acceptor_, whose initialiser uses it.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

const Device kDevice{"d1", "mac", "14", "1.0", std::nullopt, "macos"};
// The device part that ends each expected request body. The tests compare bodies as text, so key
// order matters, and the absent app_sign must appear as null.
constexpr char kDeviceJson[] =
    R"("device_info":{"did":"d1","host":"mac","version":"14","app_version":"1.0","app_sign":null,"platform":"macos"})";

class OpenInterfaceTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so server_ stays null and the test body does not run.
  // SSL_CERT_FILE points OpenSSL's default trust lookup at the test CA.
  void SetUp() override {
    if (!ca_.ok) GTEST_SKIP() << "openssl tool failed";
    ::setenv("SSL_CERT_FILE", (ca_.dir / "ca.pem").string().c_str(), 1);
    server_ = std::make_unique<ReportServer>(ca_);
  }

  std::unique_ptr<OpenInterface> make(std::string base, UserInfo user = {7, 100, 50}) {
    OpenInterface::Options o;
    // Reads now_ at each call, so a test moves time by assigning to it; an empty value plays the
    // part of an unusable clock.
    o.unix_now = [this]() -> std::optional<std::int64_t> { return now_; };
    return std::make_unique<OpenInterface>(user, kDevice, std::move(base), o);
  }
  template <class A>
  auto run(A awaitable) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    // Returns once the coroutine has finished, so get() finds its result ready or rethrows its
    // exception.
    io.run();
    return f.get();
  }
  void reply(unsigned status, std::string text, std::string reason = "") {
    std::lock_guard lock(server_->mutex);
    server_->status = status;
    server_->reason = std::move(reason);
    server_->reply = std::move(text);
  }
  // Returns a copy made under the lock, so tests can index it while the server thread runs on.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
  }

  TestCa ca_;
  std::unique_ptr<ReportServer> server_;
  // Well past the 200-second spacing counted from the initial attempt time of 0, so a first report
  // is not held back.
  std::optional<std::int64_t> now_ = 10'000;
};

TEST(ReportPaths, StoredScrambledAndRestored) {
  EXPECT_EQ(str_encrypt(kReportFlowPathStored), settings::report_flow_path);
  EXPECT_EQ(str_encrypt(kReportTracePathStored), settings::report_trace_path);
  EXPECT_NE(std::string(kReportFlowPathStored.begin(), kReportFlowPathStored.end()),
            settings::report_flow_path);
  EXPECT_EQ(report_url("https://h//", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h", "/p"), "https://h/p");
}

TEST(OpenInterfaceSync, QuotaArithmetic) {
  struct Case {
    std::int64_t flow, pflow;
    std::uint64_t total;
    std::int64_t want_flow, want_pflow;
  };
  // 200 units exceed the 150 available and leave zeros; 120 use up flow and take 20 from pflow;
  // 1023 bytes are less than one unit and cost nothing; 40 come out of flow alone.
  for (const Case& c : {Case{100, 50, 200 * 1024, 0, 0}, Case{100, 50, 120 * 1024, 0, 30},
                        Case{100, 50, 1023, 100, 50}, Case{100, 50, 40 * 1024, 60, 50}}) {
    OpenInterface i({3, c.flow, c.pflow}, kDevice, "https://x");
    EXPECT_EQ(i.sync_flow_msg(c.total),
              (RuntimeMsg{msg::Sync{3, c.want_flow, c.want_pflow}}));
    // Building the message must leave the stored quota as it was.
    EXPECT_EQ(i.remain_flow(), c.flow + c.pflow);
  }
}

TEST_F(OpenInterfaceTest, ConsumptionReportThresholdSpacingAndAcceptedReply) {
  auto i = make(server_->base());
  reply(200, R"({"code":0,"msg":"","data":{"uid":7,"flow":80,"pflow":40}})");
  EXPECT_EQ(*run(i->report_flow_consume(3, 511999)), "not need");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(*run(i->report_flow_consume(3, 512000)), "ok");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].first, std::string(settings::report_flow_path));
  // The body carries units, not bytes: 512000 / 1024 = 500.
  EXPECT_EQ(requests()[0].second,
            std::string(R"({"uid":7,"flow":500,"line":3,)") + kDeviceJson + "}");
  // The server's figures replace the quota outright; the 500 units reported are not subtracted
  // locally.
  EXPECT_EQ(i->flow(), 80);
  EXPECT_EQ(i->pflow(), 40);
  EXPECT_EQ(i->reported_total(), 512000u);

  // 600000 new bytes, but within 200 s of the last attempt.
  now_ = 10'199;
  EXPECT_EQ(*run(i->report_flow_consume(3, 1112000)), "not need");
  now_ = 10'200;
  EXPECT_EQ(*run(i->report_flow_consume(3, 1112000)), "ok");
  ASSERT_EQ(requests().size(), 2u);
  // 1112000 - 512000 leaves 600000 new bytes, and 600000 / 1024 is cut to 585.
  EXPECT_EQ(requests()[1].second,
            std::string(R"({"uid":7,"flow":585,"line":3,)") + kDeviceJson + "}");
  EXPECT_EQ(run(i->report_flow_consume(3, 5)).error().message(), "some thing wrong");
  now_ = std::nullopt;
  // Quota remains and the threshold is met, so the clock is the first check to fail.
  EXPECT_EQ(run(i->report_flow_consume(3, 9000000)).error().message(), "err timer");
}

TEST_F(OpenInterfaceTest, ConsumptionReportFailuresChangeNothing) {
  struct Case {
    unsigned status;
    std::string reply;
    std::string result;  // error text, or "ok"
    std::string reason = "";  // the server's own reason phrase
  };
  // The reply for uid 8 still yields "ok" although nothing is stored. The last reply lacks msg,
  // which read_envelope requires.
  const Case cases[] = {
      {500, "{}", "response status:500 Internal Server Error"},
      // The text names the code's standard phrase, not the server's.
      {500, "{}", "response status:500 Internal Server Error", "Oops"},
      {404, "{}", "response status:404 Not Found", "Nothing Here"},
      {555, "{}", "response status:555 <unknown status code>", "Odd"},
      {200, R"({"code":1004,"msg":"m"})", "1004"},
      {200, R"({"code":1004,"msg":"m","data":{}})", "1004"},
      {200, R"({"code":0,"msg":"m","data":{"uid":8,"flow":1,"pflow":1}})", "ok"},
      {200, R"({"code":0})", "json deserialize err"},
  };
  std::int64_t now = 10'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.reason);
    // A new interface per case starts with full quota and no earlier attempt, so no case depends
    // on the one before it.
    auto i = make(server_->base());
    reply(c.status, c.reply, c.reason);
    now_ = now += 1000;
    auto r = run(i->report_flow_consume(1, 600000));
    EXPECT_EQ(r ? *r : r.error().message(), c.result);
    EXPECT_EQ(i->flow(), 100);
    EXPECT_EQ(i->pflow(), 50);
    EXPECT_EQ(i->reported_total(), 0u);
    // A failed attempt also waits its 200 s.
    EXPECT_EQ(*run(i->report_flow_consume(1, 600000)), "not need");
  }
}

TEST_F(OpenInterfaceTest, NothingToReportWithoutQuota) {
  auto i = make(server_->base(), {7, 0, 0});
  // The bytes are far above the threshold, so the empty quota alone stops the report.
  EXPECT_EQ(*run(i->report_flow_consume(1, 9'000'000)), "not need");
  EXPECT_TRUE(requests().empty());
}

TEST_F(OpenInterfaceTest, TraceReportReturnsTheDataText) {
  auto i = make(server_->base());
  reply(200, R"({"code":0,"msg":"","data":"Terminal"})");
  EXPECT_EQ(*run(i->report_trace(1, "network,e:x")), "Terminal");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].first, std::string(settings::report_trace_path));
  EXPECT_EQ(requests()[0].second,
            std::string(R"({"uid":7,"type":1,"data":"network,e:x",)") + kDeviceJson + "}");
  // An object in data is not a text, so the code 12 becomes the error.
  reply(200, R"({"code":12,"msg":"","data":{"a":1}})");
  EXPECT_EQ(run(i->report_trace(1, "t")).error().message(), "12");
}

TEST_F(OpenInterfaceTest, UnansweredOrUntrustedReportsFailWithinTheLimit) {
  {
    std::lock_guard lock(server_->mutex);
    server_->silent = true;
  }
  auto i = make(server_->base());
  auto r = run(i->report_trace(1, "t"));
  ASSERT_FALSE(r);
  // Searching backwards from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().message().rfind("network,e:", 0), 0u) << r.error().message();

  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  auto untrusted = run(make("https://127.0.0.1:1")->report_trace(1, "t"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("network,e:", 0), 0u);
}

}  // namespace
}  // namespace zorvik
