// User-agent strings parsed per second by dexa's parser over a list of
// texts (one per line in the file named first on the command line).
// dexa_ua_bench.py runs it beside Debian's python3-ua-parser on the same
// texts and prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "helper/ua_parser.h"

namespace {

std::vector<std::string> g_texts;
ua_parser *g_parser = nullptr;

void BM_UaParse(benchmark::State &state) {
  ua_result r;
  for (auto _ : state) {
    for (const std::string &t : g_texts) benchmark::DoNotOptimize(ua_parser_parse(g_parser, &r, t.c_str()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_texts.size()));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: dexa_ua_bench TEXTS-FILE [benchmark options]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) g_texts.push_back(line);
  if (g_texts.empty()) return 2;
  g_parser = ua_parser_new();
  ua_parser_load_string(g_parser, ua_regexes_yaml, ua_regexes_yaml_len());
  benchmark::RegisterBenchmark("ua_parse_corpus", BM_UaParse)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  ua_parser_free(g_parser);
  return 0;
}
