// The sandbox under load: submissions and fetches per second from 16 clients, each on its own
// keep-alive connection, over real sockets on 127.0.0.1; with its state in memory and, as the
// ravenquill-sandbox program keeps it, in an SQLite database ("Stored").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

#include "ravenquill_api/detail/codec.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"

namespace {

using nlohmann::ordered_json;
using ravenquill::sandbox::SandboxService;

constexpr int kClients = 16;
// Fewer clients than the old server's eight workers, for the cost of a request alone.
constexpr int kFewClients = 4;

std::string bearer_token() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ordered_json claims = {{"iss", "bench.test"}, {"sub", "RQA-1"}, {"aud", "api"},
                               {"iat", now},          {"nbf", now},     {"exp", now + 3600}};
  namespace codec = ravenquill::codec;
  const std::string input = codec::base64url_encode(R"({"alg":"HS256","typ":"JWT"})", false) + "." +
                            codec::base64url_encode(claims.dump(), false);
  return "Bearer " + input + "." +
         codec::base64url_encode(codec::hmac(codec::HashAlgorithm::sha256, "bench-key", input),
                                 false);
}

std::unique_ptr<SandboxService> started(bool on_disk) {
  auto made = std::make_unique<SandboxService>(
      ravenquill::sandbox::SandboxAccount{"RQA-1", "bench-key", "prefill-key"}, "bench.test");
  // As ravenquill-sandbox runs: its state in a database in a folder of its own.
  if (on_disk)
    made->keep_state_on_disk();
  made->add_demo();
  made->server().set_recording(false);
  return made;
}

// One service of each kind for every run, as a user keeps one running.
SandboxService& service(bool on_disk) {
  static const auto in_memory = started(false);
  static const auto stored = started(true);
  return on_disk ? *stored : *in_memory;
}

httplib::Client keep_alive_client(bool on_disk) {
  httplib::Client client(service(on_disk).base_url());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // A server with fewer workers than clients keeps some waiting for seconds: slow, not failed.
  client.set_read_timeout(std::chrono::seconds(60));
  return client;
}

template <bool OnDisk> void BM_Submit(benchmark::State& state) {
  auto client = keep_alive_client(OnDisk);
  const httplib::Headers headers = {{"Authorization", bearer_token()}};
  const httplib::MultipartFormDataItems fields = {
      {"101", "Ann", "", ""}, {"103", "ann@example.org", "", ""}, {"105", "Green", "", ""}};
  for (auto _ : state) {
    const auto reply = client.Post("/api/v1/forms/signup/entries", headers, fields);
    if (!reply || reply->status != 200) {
      state.SkipWithError("a submission failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Submit<false>)
    ->Name("BM_Submit")
    ->Threads(kFewClients)
    ->Threads(kClients)
    ->UseRealTime();
BENCHMARK(BM_Submit<true>)
    ->Name("BM_SubmitStored")
    ->Threads(kFewClients)
    ->Threads(kClients)
    ->UseRealTime();

template <bool OnDisk> void BM_Fetch(benchmark::State& state) {
  auto client = keep_alive_client(OnDisk);
  const httplib::Headers headers = {{"Authorization", bearer_token()}};
  for (auto _ : state) {
    const auto reply = client.Get("/api/v1/entries/RQ-1001", headers);
    if (!reply || reply->status != 200) {
      state.SkipWithError("a fetch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Fetch<false>)
    ->Name("BM_Fetch")
    ->Threads(kFewClients)
    ->Threads(kClients)
    ->UseRealTime();
BENCHMARK(BM_Fetch<true>)
    ->Name("BM_FetchStored")
    ->Threads(kFewClients)
    ->Threads(kClients)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
