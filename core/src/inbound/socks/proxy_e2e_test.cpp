// End to end: curl as the client, nginx as the origin and microsocks as the
// outbound line, through the SOCKS and HTTP servers, direct and proxied.
#include "inbound/socks/proxy_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace zorvik::proxy_test {
namespace {

// Drives whole requests with curl and judges them from both ends: the exit status and body curl
// reports, and the origin's access log, which shows what actually reached it. SetUp has the origin
// and the outbound line listening before a test body begins. Each test then calls start_servers
// first, because that creates the outbound store that select_socks5_outbound writes to and the two
// ports the proxy addresses are built from. Proxy mode 2 routes direct and mode 1 through the
// line; a test that doesn't set the mode stays in mode 2.
class ProxyEndToEnd : public ServersFixture {
 protected:
  void SetUp() override {
    ServersFixture::SetUp();
    nginx_port = testing::free_loopback_port();
    const std::string root = dir.path().string() + "/www";
    std::filesystem::create_directories(root);
    // nginx's workers run as another user: let them read the site.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    dir.write("www/index.html", "hello from origin\n");
    // The log fields are separated by '|' and counted from 0 by the tests: request 0, connection
    // serial number 1, Connection 2, Proxy-Connection 3, Proxy-Authorization 4, Content-Length 5.
    // Reordering log_format breaks those checks. nginx logs an absent header as "-".
    const std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir.file("nginx.pid") + ";\n"
        "error_log " + dir.file("nginx.err") + ";\nevents { worker_connections 64; }\n"
        "http {\n"
        "  log_format probe '$request|$connection|$http_connection|$http_proxy_connection|"
        "$http_proxy_authorization|$content_length';\n"
        "  access_log " + dir.file("access.log") + " probe;\n"
        "  client_body_temp_path " + dir.file("body") + ";\n  client_max_body_size 10m;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " + root + ";\n"
        "    location = /generate_204 { return 204; }\n"
        "    location = /upload { client_body_in_file_only clean; return 200 \"got\\n\"; }\n"
        "  }\n}\n";
    const std::string conf_path = dir.write("nginx.conf", conf);
    // With daemon off nginx stays the very process started here, and setpriv has the kernel kill
    // it if the test program dies before cleaning up.
    nginx = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "/usr/sbin/nginx", "-p", dir.path().string(), "-c", conf_path},
        dir.file("nginx.out"));
    ASSERT_TRUE(testing::wait_tcp_port(nginx_port));
    socks_line = testing::free_loopback_port();
    microsocks = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "microsocks", "-i",
                                 "127.0.0.1", "-p", std::to_string(socks_line)},
        dir.file("microsocks.log"));
    ASSERT_TRUE(testing::wait_tcp_port(socks_line));
    // 5 MiB stays under the 10m client_max_body_size above; a larger body would be answered 413.
    dir.write("upload.bin", std::string(5 * 1024 * 1024, 'z'));
  }

  // Runs curl with a time limit; returns its exit status and body.
  std::pair<int, std::string> curl(const std::string& args) {
    // The string goes through a shell, so args may hold several options and must quote values
    // containing spaces. Curl gives up after 20 s with its own status 28; the outer 30 s limit
    // covers a curl that hangs regardless.
    const std::string cmd = "timeout 30 curl -sS --max-time 20 -o " + dir.file("out") + " " + args +
                            " 2>" + dir.file("curl.err");
    const int rc = std::system(cmd.c_str());
    // The out file is shared by successive calls, so the body means something only together with a
    // zero status.
    return {WEXITSTATUS(rc), testing::read_file_text(dir.file("out"))};
  }

  std::uint16_t nginx_port = 0;
  std::uint16_t socks_line = 0;
  std::unique_ptr<testing::PeerProcess> nginx;
  std::unique_ptr<testing::PeerProcess> microsocks;
};

TEST_F(ProxyEndToEnd, CurlThroughEveryFrontDirectAndProxied) {
  start_servers();
  select_socks5_outbound(socks_line);
  const std::string s = "127.0.0.1:" + std::to_string(socks_port);
  const std::string h = "127.0.0.1:" + std::to_string(http_port);
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(nginx_port) + "/index.html";
  // Proxied, microsocks resolves the name itself; direct, our resolver does.
  const std::string by_name = "http://origin.test:" + std::to_string(nginx_port) + "/index.html";
  const std::string upload = "--data-binary @" + dir.file("upload.bin") + " http://127.0.0.1:" +
                             std::to_string(nginx_port) + "/upload";
  struct Case {
    std::string args;
    std::string body;
    // False for targets under origin.test, a name that only the local unbound's zone defines.
    bool proxied_too = true;
  };
  // With -p curl opens a CONNECT tunnel even for plain http; without it the proxy gets the request
  // itself to forward. The -x cases aimed at the SOCKS port check that this port accepts HTTP
  // proxy requests as well.
  const std::vector<Case> cases = {
      {"--socks4 " + s + " " + by_ip, "hello from origin\n"},
      {"--socks4a " + s + " " + by_name, "hello from origin\n", false},
      {"--socks5 " + s + " " + by_ip, "hello from origin\n"},
      {"--socks5-hostname " + s + " " + by_name, "hello from origin\n", false},
      {"-x http://" + h + " " + by_ip, "hello from origin\n"},
      {"-x http://" + h + " " + by_name, "hello from origin\n", false},
      {"-p -x http://" + h + " " + by_ip, "hello from origin\n"},
      {"-x http://" + s + " " + by_ip, "hello from origin\n"},
      {"-p -x http://" + s + " " + by_ip, "hello from origin\n"},
      {"-x http://" + h + " " + upload, "got\n"},
      {"--socks5 " + s + " " + upload, "got\n"},
  };
  for (const std::int8_t mode : {2, 1}) {
    // The servers share this context, so the switch reaches them without a restart. All 11 cases
    // run in mode 2 and 8 in mode 1.
    context->set_proxy_mode(mode);
    for (const auto& c : cases) {
      if (mode == 1 && !c.proxied_too) continue;
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + c.args);
      auto [rc, body] = curl(c.args);
      EXPECT_EQ(rc, 0) << testing::read_file_text(dir.file("curl.err"));
      EXPECT_EQ(body, c.body);
    }
  }
  // Names microsocks can look up (localhost) work proxied too.
  const std::string local = "http://localhost:" + std::to_string(nginx_port) + "/index.html";
  // The mode is still 1 from the last round of the loop above, which is what makes these requests
  // proxied.
  for (const std::string& front : {"--socks5-hostname " + s, "--socks4a " + s, "-x http://" + h}) {
    auto [rc, body] = curl(front + " " + local);
    EXPECT_EQ(rc, 0) << front;
    EXPECT_EQ(body, "hello from origin\n") << front;
  }
  // The 5 MB bodies arrived whole. nginx writes its log line after the
  // answer has gone, so the last line may come a moment after curl ends.
  std::string log;
  // Waits at most about 5 s (100 rounds of 50 ms) for four uploads: two upload cases, each run in
  // two modes.
  for (int i = 0; i < 100; ++i) {
    log = testing::read_file_text(dir.file("access.log"));
    std::size_t seen = 0;
    for (std::size_t pos = 0; (pos = log.find("POST /upload", pos)) != std::string::npos; ++pos) ++seen;
    if (seen >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t uploads = 0;
  for (std::size_t pos = 0; (pos = log.find("POST /upload", pos)) != std::string::npos; ++pos) {
    const auto eol = log.find('\n', pos);
    const auto line = log.substr(pos, eol - pos);
    // Content-Length is the last field, so the text after the final '|' is the size: 5 * 1024 *
    // 1024 = 5242880.
    EXPECT_EQ(line.substr(line.rfind('|') + 1), "5242880") << line;
    ++uploads;
  }
  EXPECT_EQ(uploads, 4u);
}

TEST_F(ProxyEndToEnd, RejectedTargetsFailTheClient) {
  start_servers();
  select_socks5_outbound(socks_line);
  const std::string s = "127.0.0.1:" + std::to_string(socks_port);
  const std::string h = "127.0.0.1:" + std::to_string(http_port);
  const std::string url = "http://127.0.0.2:" + std::to_string(nginx_port) + "/index.html";
  // A refused SOCKS request or CONNECT leaves curl without a connection to the target, so it fails
  // without needing -f.
  for (const std::string& front : {"--socks4 " + s, "--socks5 " + s, "-p -x http://" + h}) {
    auto [rc, body] = curl(front + " " + url);
    EXPECT_NE(rc, 0) << front;
  }
  // A forwarded request to a refused target is answered 500.
  // (curl -f exits 22 on an HTTP error status.)
  auto [rc, body] = curl("-f -x http://" + h + " " + url);
  EXPECT_EQ(rc, 22);
}

TEST_F(ProxyEndToEnd, HopByHopHeadersAndUpstreamReuse) {
  start_servers();
  select_socks5_outbound(socks_line);
  const std::string h = "127.0.0.1:" + std::to_string(http_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/index.html";
  // Two requests on separate client connections, one after the other: the
  // second rides the first one's upstream connection.
  for (int i = 0; i < 2; ++i) {
    auto [rc, body] = curl("-H 'Proxy-Authorization: Basic eDp5' -H 'Proxy-Connection: keep-alive' "
                           "-x http://" + h + " " + url);
    EXPECT_EQ(rc, 0);
  }
  // HTTP/1.0 with Proxy-Connection keep-alive: forwarded as Connection keep-alive.
  auto [rc, body] = curl("-0 -H 'Proxy-Connection: keep-alive' -x http://" + h + " " + url);
  EXPECT_EQ(rc, 0);
  const std::string log = testing::read_file_text(dir.file("access.log"));
  std::vector<std::string> lines;
  for (std::size_t pos = 0, eol; pos < log.size(); pos = eol + 1) {
    eol = log.find('\n', pos);
    // A last line without its newline is still being written and is left out.
    if (eol == std::string::npos) break;
    lines.push_back(log.substr(pos, eol - pos));
  }
  // Two requests from the loop plus the HTTP/1.0 one. This must stop the test on a mismatch, since
  // lines[0] to lines[2] are indexed below.
  ASSERT_EQ(lines.size(), 3u) << log;
  // Skips n bars and returns the text up to the next one: for "a|b|c" and n = 1, pos becomes 2 and
  // the result is "b". The last field has no closing bar and runs to the end. n must be below the
  // field count, or npos + 1 wraps to 0 and the search starts over.
  auto field = [](const std::string& line, int n) {
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = line.find('|', pos) + 1;
    return line.substr(pos, line.find('|', pos) - pos);
  };
  // Field 1 is nginx's serial number for the connection, so equal values mean both requests
  // arrived over the same one.
  EXPECT_EQ(field(lines[0], 1), field(lines[1], 1)) << "one upstream connection reused";
  for (const auto& l : lines) {
    EXPECT_EQ(field(l, 3), "-") << "no Proxy-Connection: " << l;
    EXPECT_EQ(field(l, 4), "-") << "no Proxy-Authorization: " << l;
  }
  EXPECT_EQ(field(lines[2], 2), "keep-alive") << lines[2];
}

}  // namespace
}  // namespace zorvik::proxy_test
