// Parse and encode of the two messages the DNS service handles most: a stub
// resolver's query and a recursive server's answer (CNAME plus A records).
#include "app/dns/message/builders.hpp"
#include "app/dns/message/message.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace zorvik::dns;

// Measures parsing and encoding of DNS messages, together and apart, and the extraction of IPv4
// addresses from a parsed answer. The two builders make wire bytes once per benchmark run, ahead
// of the timed loop; run() then parses and re-encodes them, while the other benchmarks repeat a
// single step.
std::vector<std::uint8_t> typical_query() {
  Edns edns;
  edns.udp_size = 1232;
  edns.options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
  return encode(make_query(0x1a2b, Name::from_text("www.example.com").value(), RecordType::a, edns))
      .value();
}

// The A records belong to the CNAME's target, not to the name asked. Even without name compression
// the message comes to about 245 bytes: 12 header, 21 question, 60 CNAME, 3 x 47 addresses and 11
// for EDNS.
std::vector<std::uint8_t> typical_answer() {
  const Name qname = Name::from_text("www.example.com").value();
  const Name edge = Name::from_text("www.example.com.cdn.example.net").value();
  Message query = make_query(0x1a2b, qname, RecordType::a, Edns{});
  std::vector<Record> answers = {
      Record::cname(qname, 3600, edge),
      Record::a(edge, 60, boost::asio::ip::make_address_v4("93.184.216.34")),
      Record::a(edge, 60, boost::asio::ip::make_address_v4("93.184.216.35")),
      Record::a(edge, 60, boost::asio::ip::make_address_v4("93.184.216.36")),
  };
  Message answer = make_response(query, std::move(answers), Rcode::no_error);
  answer.edns = Edns{};
  return encode(answer).value();
}

// wire has to be a well-formed message, since the parse result is dereferenced directly; both
// callers pass the output of encode().
void run(benchmark::State& state, const std::vector<std::uint8_t>& wire) {
  std::array<std::uint8_t, 1232> out{};
  for (auto _ : state) {
    auto m = parse(wire);
    // Encoding goes into a fixed buffer, as for a UDP reply. Both messages are far below 1232
    // bytes, so the truncate policy is named but does not come into play.
    auto n = encode_into(*m, out, Overflow::truncate);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides by the measured time: 1,000,000 iterations in half a second show as 2M msgs/s.
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_ParseEncodeQuery(benchmark::State& state) { run(state, typical_query()); }
void BM_ParseEncodeAnswer(benchmark::State& state) { run(state, typical_answer()); }

void BM_ParseAnswer(benchmark::State& state) {
  const auto wire = typical_answer();
  for (auto _ : state) {
    auto m = parse(wire);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeAnswer(benchmark::State& state) {
  // Parsed from wire bytes rather than taken from the builder, so the encoder gets the same kind
  // of input as in run().
  const auto m = parse(typical_answer()).value();
  std::array<std::uint8_t, 1232> out{};
  for (auto _ : state) {
    auto n = encode_into(m, out, Overflow::truncate);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AnswerAddresses(benchmark::State& state) {
  const auto m = parse(typical_answer()).value();
  for (auto _ : state) {
    auto a = answer_v4(m);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseEncodeQuery);
BENCHMARK(BM_ParseEncodeAnswer);
BENCHMARK(BM_ParseAnswer);
BENCHMARK(BM_EncodeAnswer);
BENCHMARK(BM_AnswerAddresses);

}  // namespace

BENCHMARK_MAIN();
