// FakeDns throughput: a new name allocated and its address looked back up
// (the DNS answer followed by the tun connection), and repeated queries for
// names already held.
#include "app/fake_dns/fake_dns.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> make_names(std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back("host" + std::to_string(i) + ".example.com");
  return names;
}

void BM_AllocateAndLookup(benchmark::State& state) {
  auto fake = *zorvik::FakeDns::create();
  // More names than the table holds, so steady state evicts one per allocation.
  const auto names = make_names(1 << 17);
  std::size_t i = 0;
  for (auto _ : state) {
    auto ip = fake->fake_ip(names[i]);
    auto name = fake->qurey_domain(*ip);
    benchmark::DoNotOptimize(name);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateAndLookup);

void BM_RepeatedQuery(benchmark::State& state) {
  auto fake = *zorvik::FakeDns::create();
  const auto names = make_names(4096);
  for (const auto& n : names) (void)fake->fake_ip(n);
  std::size_t i = 0;
  for (auto _ : state) {
    auto ip = fake->fake_ip(names[i]);
    benchmark::DoNotOptimize(ip);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedQuery);

void BM_AnswerQuery(benchmark::State& state) {
  auto fake = *zorvik::FakeDns::create();
  zorvik::dns::Message request;
  request.header.id = 7;
  request.questions.emplace_back(*zorvik::dns::Name::from_text("www.example.com."),
                                 zorvik::dns::RecordType::a, zorvik::dns::RecordClass::in);
  for (auto _ : state) {
    auto r = zorvik::lookup_fake_dns(*fake, request);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerQuery);

}  // namespace

BENCHMARK_MAIN();
