// The local DNS server, for dnsperf:
//
//   dns_bench --serve SECONDS UPSTREAM   starts two DNS servers on 127.0.0.1 (UDP), one with the
//                                        fake_dns strategy and one with the direct strategy
//                                        asking UPSTREAM (ip:port), each on one event loop as in
//                                        the engine; prints "fake=PORT direct=PORT" and serves
//                                        for at most SECONDS. tests/bench/dns_bench.sh drives it
//                                        with dnsperf beside unbound.
#include "app/context.hpp"
#include "app/dns/resolver.hpp"
#include "inbound/dns/dns_server.hpp"
#include "inbound/dns/local_resolver.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zorvik;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs two DNS servers in one process for an outside load generator, each on its own Loop, an
// io_context with one thread. main() builds a shared Context from a throwaway rule folder, then
// serve() starts each server on its loop and hands it back once its socket is bound. The main
// thread prints the ports, sleeps for the serving time and prints the drop counts, while the loop
// threads do the work.
class Loop {
 public:
  Loop() : thread_([this] { io.run(); }) {}
  ~Loop() {
    // The work guard keeps run() from returning by itself, so it has to be stopped before the
    // join, which would otherwise wait forever.
    io.stop();
    thread_.join();
  }
  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io.get_executor()};
  // Declared last, so that io and the guard exist before the thread enters run(); without the
  // guard, run() could return before serve() posts any work.
  std::thread thread_;
};

std::shared_ptr<local_dns::DnsServer> serve(Loop& loop,
                                            std::shared_ptr<const local_dns::LocalDnsResolver> r) {
  // The coroutine refers to this promise and to r on the caller's stack. Once the value is set
  // serve() may return, so the coroutine uses only its own server from then on.
  std::promise<std::shared_ptr<local_dns::DnsServer>> made;
  asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<void> {
        auto udp = co_await sys::UdpSocket::listen_with_opts(
            {asio::ip::make_address("127.0.0.1"), 0}, sys::ListenOptions::engine_defaults());
        if (!udp) {
          // The caller blocks on the future, so a failed bind has to deliver a value too; main()
          // takes null as the failure.
          made.set_value(nullptr);
          co_return;
        }
        auto server = std::make_shared<local_dns::DnsServer>(std::nullopt, std::move(*udp), r);
        made.set_value(server);
        (void)co_await server->run();
      },
      asio::detached);
  // Blocks until the loop's thread has bound the socket, so this must be called from another
  // thread than the loop's.
  return made.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "--serve") {
    std::fprintf(stderr, "usage: dns_bench --serve SECONDS UPSTREAM\n");
    return 2;
  }
  // atoi gives 0 for text that is no number, which becomes 1 second; 7200 becomes 3600.
  const int seconds = std::clamp(std::atoi(argv[2]), 1, 3600);
  const fs::path rpath = fs::temp_directory_path() / ("zorvik-dns-bench-" + std::to_string(::getpid()));
  fs::create_directories(rpath / "acl" / "module");
  std::ofstream(rpath / "acl" / "default.conf") << "[Rule]\n";
  config::Config c;
  c.acl.main_rule_name = "default.conf";
  c.dns.platform = config::DnsPair{.secure = argv[3], .bare = argv[3]};
  auto built = ContextBuilder::builder(
      {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
      rpath.string(), c);
  std::error_code ec;
  // Comes before the check of built, so the folder goes away on failure as well; with ec, a failed
  // removal throws nothing.
  fs::remove_all(rpath, ec);
  if (!built) {
    std::fprintf(stderr, "context: %s\n", built.error().to_string().c_str());
    return 1;
  }
  auto context = std::make_shared<const Context>(std::move(*built));
  // The direct resolver as the engine builds it.
  dns::ResolverOptions options;
  options.cache_size = local_dns::kDirectCacheSize;
  auto direct = dns::build_zorvik_dns_resolve({argv[3]}, context->dial_options(), nullptr, options);

  Loop fake_loop;
  Loop direct_loop;
  // The two servers share the context and differ in strategy and resolver: this one gets null
  // where the other gets `direct`.
  auto fake = serve(fake_loop, std::make_shared<const local_dns::LocalDnsResolver>(
                                   nullptr, nullptr, context, local_dns::Strategy::fake_dns));
  auto local = serve(direct_loop, std::make_shared<const local_dns::LocalDnsResolver>(
                                      direct, nullptr, context, local_dns::Strategy::direct));
  if (!fake || !local) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  std::printf("fake=%u direct=%u\n", fake->udp_endpoint()->port(), local->udp_endpoint()->port());
  // Stdout into a pipe is buffered in full, so without the flush a driving script would not see
  // the ports until after the sleep.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("dropped fake=%llu direct=%llu\n",
              static_cast<unsigned long long>(fake->dropped()),
              static_cast<unsigned long long>(local->dropped()));
  return 0;
}
