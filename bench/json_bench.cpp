// Parsing and record reading of configuration-sized JSON texts.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "common/json/reader.hpp"

namespace {

using namespace zorvik::json;

// The document holds one more member, "x", that has no field here. The default values are what a
// field keeps when the reader leaves it alone.
struct Rule {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> note;
};

// Each call in the chain ties one JSON name to one field of out and states how strict the reading
// is: name and port are required, hosts is defaulted and note is optional. Every generated rule
// has all four, with note as null. The result of r.record is passed on unchanged.
bool read_json(Reader& r, const Value& v, Rule& out) {
  return r.record(v, "struct Rule", [&](Fields& f) {
    f.required("name", out.name)
        .required("port", out.port)
        .defaulted("hosts", out.hosts)
        .optional("note", out.note);
  });
}

// Gives "[]" for zero rules. With 2 rules the names are rule-0 and rule-1 and the ports 1000 and
// 1001. From 64,537 rules on, the last port passes 65535 and no longer fits Rule::port.
std::string make_document(int rules) {
  std::string text = "[";
  for (int i = 0; i < rules; ++i) {
    if (i > 0) text += ",";
    text +=
        R"({"name":"rule-)" + std::to_string(i) + R"(","port":)" + std::to_string(1000 + i) +
        R"(,"hosts":["a.example.com","b.example.net","\u00e9.example.org"],"note":null,"x":[1,2.5,true]})";
  }
  return text + "]";
}

void BM_Parse(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The text is built before the loop, so an iteration covers parsing and freeing the result.
    auto doc = parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(10)->Arg(1000);

void BM_ParseAndRead(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Compared with BM_Parse at the same size, this shows what filling the Rule vector adds.
    auto rules = read_text<std::vector<Rule>>(text);
    benchmark::DoNotOptimize(rules);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndRead)->Arg(10)->Arg(1000);

// Reference point: Boost.JSON's own parser on the same text.
void BM_BoostParse(benchmark::State& state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
