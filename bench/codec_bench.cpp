// Throughput of the codecs a large body passes through: base64 and the message JSON.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "protocol/messages.h"
#include "protocol/stream_heads.h"
#include "text/base64.h"

namespace {

constexpr std::size_t bodySize = 10 << 20;  // 10 MiB

const std::string& randomBody() {
  static const std::string body = [] {
    std::mt19937_64 rng(42);
    std::string s(bodySize, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return body;
}

const std::string& encodedBody() {
  static const std::string b64 = text::base64Encode(randomBody());
  return b64;
}

void setBytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Base64Encode(benchmark::State& state) {
  const auto& body = randomBody();
  for (auto _ : state) benchmark::DoNotOptimize(text::base64Encode(body));
  setBytes(state, body.size());
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

// As an answer body is encoded: over itself, in a buffer reserved with room for the text.
void BM_Base64EncodeInPlace(benchmark::State& state) {
  const auto& body = randomBody();
  for (auto _ : state) {
    state.PauseTiming();
    std::string room;
    room.reserve(text::base64EncodedSize(body.size()));
    room = body;
    state.ResumeTiming();
    benchmark::DoNotOptimize(text::base64EncodeInPlace(std::move(room)));
  }
  setBytes(state, body.size());
}
BENCHMARK(BM_Base64EncodeInPlace)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const auto& b64 = encodedBody();
  for (auto _ : state) benchmark::DoNotOptimize(text::base64Decode(b64));
  setBytes(state, b64.size());
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

// A whole Response with a 10 MiB body: JSON text size counts as the bytes processed.
void BM_EncodeResponse(benchmark::State& state) {
  protocol::Response r{
      .ID = "req-1",
      .StatusCode = 200,
      .Header = protocol::HeaderMap{{"Content-Type", {"application/octet-stream"}}},
      .BodyB64 = encodedBody(),
      .Error = ""};
  std::size_t n = 0;
  for (auto _ : state) {
    auto json = protocol::encodeResponse(r);
    n = json.size();
    benchmark::DoNotOptimize(json);
  }
  setBytes(state, n);
}
BENCHMARK(BM_EncodeResponse)->Unit(benchmark::kMillisecond);

void BM_DecodeRequest(benchmark::State& state) {
  const std::string msg =
      R"({"type":"request","id":"req-1","method":"POST","scheme":"https","host":"h","path":"/up",)"
      R"("header":{"Content-Type":["application/octet-stream"]},"body_b64":")" +
      encodedBody() + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(protocol::decodeRequest(msg));
  setBytes(state, msg.size());
}
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kMillisecond);

// Decode then encode, as a worker does with a body that travels both ways.
void BM_Base64DecodeThenEncodeResponse(benchmark::State& state) {
  const auto& b64 = encodedBody();
  for (auto _ : state) {
    auto body = text::base64Decode(b64);
    protocol::Response r{
        .ID = "1", .StatusCode = 200, .Header = protocol::HeaderMap{}, .BodyB64 = {}, .Error = {}};
    std::string text;
    text.reserve(b64.size());
    text::base64EncodeAppend(text, *body);
    r.BodyB64 = std::move(text);
    benchmark::DoNotOptimize(protocol::encodeResponse(r));
  }
  setBytes(state, bodySize);
}
BENCHMARK(BM_Base64DecodeThenEncodeResponse)->Unit(benchmark::kMillisecond);

}  // namespace

// A browser's request head as a switched tunnel carries it: decoded by the client for every
// stream.
void BM_DecodeStreamRequestHead(benchmark::State& state) {
  const std::string text = protocol::stream::encodeRequestHead(
      {"GET", "https", "k3f9a01c.example.com", "/api/items?page=2",
       protocol::HeaderMap{
           {"Accept", {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}},
           {"Accept-Encoding", {"gzip, deflate, br"}},
           {"Accept-Language", {"en-GB,en;q=0.9"}},
           {"Cache-Control", {"no-cache"}},
           {"Cookie", {"session=4f1c2d; theme=dark"}},
           {"Sec-Fetch-Mode", {"navigate"}},
           {"User-Agent",
            {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"}},
           {"X-Forwarded-For", {"203.0.113.7"}},
           {"X-Forwarded-Proto", {"https"}},
       }});
  for (auto _ : state) {
    auto head = protocol::stream::decodeRequestHead(text);
    benchmark::DoNotOptimize(head);
  }
  setBytes(state, text.size());
}
BENCHMARK(BM_DecodeStreamRequestHead);

BENCHMARK_MAIN();
