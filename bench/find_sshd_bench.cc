#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "sshd/proc_table.h"
#include "sshd/reload.h"
#include "sshd/test_support.h"

namespace {

using tf::sshd::testing::FakeProcRoot;

// Command lines as /proc shows them on a busy host, joined by blanks.
const std::string_view kLines[] = {
    "/usr/sbin/sshd -D",
    "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups",
    "sshd: alice@pts/0",
    "sleep 1000",
    "/lib/systemd/systemd --user",
    "/usr/bin/python3 /usr/local/bin/worker --queue default --concurrency 8",
    "/usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xmx4g -cp /opt/app/lib/a.jar:/opt/app/lib/b.jar:"
    "/opt/app/lib/c.jar:/opt/app/lib/d.jar -Dconfig=/etc/app/app.conf org.example.Main --port 8080",
};

void BM_SshdPtrnMatch(benchmark::State& state) {
  const std::string_view line = kLines[state.range(0)];
  state.SetLabel(std::string(line.substr(0, 40)));
  for (auto _ : state) benchmark::DoNotOptimize(tf::sshd::MatchesSshd(line));
}
BENCHMARK(BM_SshdPtrnMatch)->DenseRange(0, std::size(kLines) - 1);

// A proc root with n entries: two root daemons, the rest idle processes of
// assorted users, like the table the program scans after a change.
void BM_FindSshdFakeRoot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FakeProcRoot root;
  if (!root.Ok()) {
    state.SkipWithError("cannot create a scratch directory");
    return;
  }
  root.AddDaemon(1);
  root.AddDaemon(2);
  for (int pid = 3; pid <= n; ++pid) {
    std::string_view line = pid % 5 == 0 ? std::string_view("/lib/systemd/systemd\0--user\0", 28)
                                         : std::string_view("sleep\0" "1000\0", 11);
    root.AddProcess(std::to_string(pid), line, 1000u + static_cast<unsigned>(pid % 50));
  }
  for (auto _ : state) {
    auto [procs, err] = tf::sshd::findSshd(root.Path());
    if (err || procs.size() != 2) {
      state.SkipWithError("findSshd did not find the two daemons");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FindSshdFakeRoot)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host's own /proc, for comparison with the fake root's file reads.
void BM_FindSshdHostProc(benchmark::State& state) {
  for (auto _ : state) {
    auto [procs, err] = tf::sshd::findSshd("/proc");
    benchmark::DoNotOptimize(procs.data());
  }
}
BENCHMARK(BM_FindSshdHostProc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
