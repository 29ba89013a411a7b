#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "conf/conf.h"
#include "exemption/exemption_list.h"

namespace {

// Writes a list of n valid names, each with its key file, into a fresh
// directory; every iteration replaces the file written by the one before,
// so the merge with the current content is part of the cost.
void BM_ExemptionListWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string dir = (std::filesystem::temp_directory_path() / "tf_bench_XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("cannot create a scratch directory");
    return;
  }
  auto cfg = std::make_shared<tf::conf::TallowfenConf>(tf::conf::DefaultTallowfenConf());
  cfg->ExemptUserFile = dir + "/tallowfen.lst";
  auto [list, err] = tf::exemption::NewExemptionList(cfg, nullptr);
  if (err) {
    state.SkipWithError("NewExemptionList failed");
    return;
  }
  list->Users.emplace();
  list->UserRefs.emplace();
  for (int i = 0; i < n; ++i) {
    auto ref = std::make_shared<tf::exemption::userRef>();
    ref->uname = "user" + std::to_string(i);
    ref->valid = true;
    ref->hasAuthKeyFile = true;
    ref->authKeyFile = "/home/" + ref->uname + "/.ssh/authorized_keys";
    list->Users->push_back(ref->uname);
    (*list->UserRefs)[ref->uname] = ref;
  }
  for (auto _ : state) {
    if (tf::Error e = list->Write()) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ExemptionListWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
