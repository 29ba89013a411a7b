#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "conf/strip_lines.h"

namespace {

// A list file as writers leave it and people edit it: a comment above every
// name, some blank lines, CRLF line ends here and there, and some duplicate
// names, in no particular order.
std::string listText(int lines) {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(lines));
  for (int i = 0; rows.size() < static_cast<std::size_t>(lines); ++i) {
    std::string name = "user" + std::to_string(i % (lines / 3 + 1));
    rows.push_back("# /home/" + name + "/.ssh/authorized_keys");
    rows.push_back((i % 7 == 0 ? "  " : "") + name + (i % 11 == 0 ? "\r" : ""));
    if (i % 13 == 0) rows.emplace_back("");
  }
  rows.resize(static_cast<std::size_t>(lines));
  std::shuffle(rows.begin(), rows.end(), std::mt19937(42));
  std::string text;
  for (const auto& r : rows) text += r + "\n";
  return text;
}

void BM_StringStripLines(benchmark::State& state) {
  const std::string text = listText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto lines = tf::conf::StringStripLines(text);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StringStripLines)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
