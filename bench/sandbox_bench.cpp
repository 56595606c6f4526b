// The sandbox under load: submissions and fetches per second from 16 clients, each on its own
// keep-alive connection, over real sockets on 127.0.0.1; with its state in memory and, as the
// ravenquill-sandbox program keeps it, in an SQLite database ("Stored"). Then the latency of an
// ordinary fetch with 300 idle connections and 32 that send their headers a byte at a time
// beside it (p50, p99 and the slowest, in milliseconds).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_text/codec.hpp"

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

// A connection that sends what it is given, and nothing else.
class Idle {
public:
  explicit Idle(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Idle() { ::close(fd_); }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  void send(const std::string& bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

private:
  int fd_;
};

void BM_FetchBesideSlowClients(benchmark::State& state) {
  const int port = service(false).port();
  std::vector<std::unique_ptr<Idle>> idle;
  for (int i = 0; i < 300; ++i)
    idle.push_back(std::make_unique<Idle>(port));
  std::vector<std::unique_ptr<Idle>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Idle>(port));
    slow.back()->send("GET /api/v1/entries/RQ-1001 HTTP/1.1\r\n");
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (const auto& connection : slow)
        connection->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto client = keep_alive_client(false);
  const httplib::Headers headers = {{"Authorization", bearer_token()}};
  std::vector<double> milliseconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = client.Get("/api/v1/entries/RQ-1001", headers);
    milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply || reply->status != 200) {
      state.SkipWithError("a fetch failed");
      break;
    }
  }
  dripping = false;
  drip.join();
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double share) {
    return milliseconds.empty()
               ? 0.0
               : milliseconds[static_cast<std::size_t>(share * (milliseconds.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = at(1.0);
}
BENCHMARK(BM_FetchBesideSlowClients)->Iterations(300)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
