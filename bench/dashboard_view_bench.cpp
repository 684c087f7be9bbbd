// One dashboard frame, as the event loop builds it after every message.

#include <benchmark/benchmark.h>

#include "pelorin/dashboard_model.h"
#include "pelorin/dashboard_view.h"

namespace {

using namespace std::chrono_literals;

// The whole View: a snapshot that sorts a full latency window, the styles and the box.
void BM_View(benchmark::State& state) {
  static tunnelStats stats;
  stats.publicURL = "https://k3f9a01c.pelorin.dev";
  stats.localURL = "http://127.0.0.1:3000";
  stats.startedAt = std::chrono::steady_clock::now() - 2h;
  stats.setStatus("reconnecting", "unexpected EOF");
  for (int i = 0; i < 200; ++i) stats.recordLatency(std::chrono::milliseconds((i * 37) % 200));
  dashboardModel m{&stats, true};
  for (auto _ : state) benchmark::DoNotOptimize(m.View());
}
BENCHMARK(BM_View);

// The frame alone, per colour profile.
void BM_Frame(benchmark::State& state) {
  frameInputs in;
  in.snap = {"online", "", 123456, 3, 7, 38ms, 1200ms};
  in.publicURL = "https://k3f9a01c.pelorin.dev";
  in.localURL = "http://127.0.0.1:3000";
  in.uptime = 2h + 3min;
  in.profile = static_cast<term::colorProfile>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dashboardFrame(in));
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
