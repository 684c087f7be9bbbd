// What forwarding one request costs the client: wall time per request through the client's
// loop (the local app runs on threads of its own) and, for large bodies, how
// many body-sized buffers the calling thread allocates.
//
//   cmake --preset bench && cmake --build --preset bench && ./build/bench/forward_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "net/http/curl_header_list.h"
#include "net/http/http_client.h"
#include "net/url/url.h"
#include "peers/local_app.h"
#include "pelorin/forward.h"
#include "pelorin/response_writer.h"
#include "pelorin/stats.h"
#include "support/own_loop.h"
#include "text/base64.h"

namespace {

// Allocations of at least 1 MiB made through operator new by the calling thread (not the
// local app's, nor the client's loop, where the answer is read and encoded): each
// is a body-sized buffer.
std::atomic<std::size_t> bigAllocations{0};
std::atomic<std::size_t> bigBytes{0};
constexpr std::size_t big = 1 << 20;
thread_local bool isWorker = false;

void* allocate(std::size_t n) {
  if (n >= big && isWorker) {
    bigAllocations.fetch_add(1, std::memory_order_relaxed);
    bigBytes.fetch_add(n, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Answers arrive on the client's loop; the benchmark waits for each.
class nullWriter : public responseWriter {
 public:
  void writeResponse(protocol::Response r, std::function<void()> written) override {
    benchmark::DoNotOptimize(r.BodyB64.text().data());
    written();
    std::lock_guard lock(mu);
    status = r.StatusCode;
    ++count;
    changed.notify_all();
  }
  void await(std::size_t n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable changed;
  std::size_t count = 0;
  std::int64_t status = 0;
};

struct setup {
  peers::localApp app;
  tunnelStats stats;
  std::shared_ptr<nullWriter> writer = std::make_shared<nullWriter>();
  std::shared_ptr<net::httpClient> client = testing_support::sessionClientOnOwnLoop();
  net::url local = *net::parseURL(app.url());

  setup() {
    app.route("/small",
              peers::localApp::text(200, R"({"ok":true})", {{"Content-Type", "application/json"}}));
    app.route("/large", peers::localApp::text(200, std::string(10 << 20, 'L')));
    app.route("/upload", peers::localApp::text(200, "stored"));
  }

  void run(benchmark::State& state, const protocol::Request& proto) {
    std::size_t allocations = 0, bytes = 0;
    std::size_t answered = writer->count;
    isWorker = true;
    for (auto _ : state) {
      state.PauseTiming();
      protocol::Request req = proto;  // the session hands each worker its own copy
      bigAllocations = 0;
      bigBytes = 0;
      state.ResumeTiming();
      stats.open.fetch_add(1);
      handle(writer, client, local, stats, std::move(req));
      writer->await(++answered);
      allocations += bigAllocations;
      bytes += bigBytes;
      if (writer->status != 200) state.SkipWithError("forwarding failed");
    }
    state.counters["bigAllocs/req"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
    state.counters["bigMiB/req"] = benchmark::Counter(
        static_cast<double>(bytes) / static_cast<double>(state.iterations()) / big);
    isWorker = false;
    app.clear();  // the app records every request
  }
};

setup& shared() {
  static setup s;
  return s;
}

protocol::Request request(std::string method, std::string path, std::string_view body = "") {
  protocol::Request r;
  r.Type = "request";
  r.ID = "bench";
  r.Method = std::move(method);
  r.Host = "k3f9a01c.pelorin.dev";
  r.Path = std::move(path);
  r.Header = {{"Accept", {"application/json"}}, {"User-Agent", {"bench"}}};
  r.BodyB64 = text::base64Encode(body);
  return r;
}

void BM_SmallAnswer(benchmark::State& state) {
  shared().run(state, request("GET", "/small?page=2"));
}
BENCHMARK(BM_SmallAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeAnswer10MiB(benchmark::State& state) {
  shared().run(state, request("GET", "/large"));
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}
BENCHMARK(BM_LargeAnswer10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeRequest10MiB(benchmark::State& state) {
  shared().run(state, request("POST", "/upload", std::string(10 << 20, 'U')));
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}
BENCHMARK(BM_LargeRequest10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Building the header lines of one request: the time per line stays flat as lines grow.
void BM_HeaderListBuild(benchmark::State& state) {
  for (auto _ : state) {
    net::curlHeaderList list;
    for (std::int64_t i = 0; i < state.range(0); ++i) list.add("X-N", "v");
    benchmark::DoNotOptimize(list.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HeaderListBuild)->Arg(1000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A forwarded request carrying many values under one name (just under the head's 1 MiB).
void BM_ManyHeaderValues(benchmark::State& state) {
  protocol::Request r = request("GET", "/small");
  r.Header = {{"X-M", std::vector<std::string>(static_cast<std::size_t>(state.range(0)), "v")}};
  shared().run(state, r);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManyHeaderValues)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

BENCHMARK_MAIN();
