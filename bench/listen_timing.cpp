// ravenquill-entries listen under load: signed callbacks stored per second from 8 senders, each
// on its own keep-alive connection over loopback, into an SQLite file with its default
// durability; then the same with --confirm (each entry read back through the API, which the
// request gate spaces), against the gate's floor.
// Usage: listen_timing [callbacks] [confirmed callbacks]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "child_program.hpp"
#include "private_postgres.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "ravenquill_sandbox/webhooks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kAccount = "RQA-1000001";
constexpr const char* kApiKey = "bench-api-key-0123456789";
constexpr const char* kWebhookKey = "bench-webhook-key";
constexpr int kSenders = 8;

// `ravenquill-entries listen` in a process of its own, and the port it took.
struct Listener {
  std::unique_ptr<rqtest::ChildProgram> program;
  int port = 0;
};

Listener start_listener(const std::string& program, const fs::path& db,
                        const std::string& service_url, bool confirm) {
  rqtest::ChildProgram::Setup setup;
  setup.arguments = {program, "listen",       "--db",   db.string(),     "--port",
                     "0",     "--account-id", kAccount, "--service-url", service_url};
  if (confirm)
    setup.arguments.emplace_back("--confirm");
  Listener listener;
  listener.program = std::make_unique<rqtest::ChildProgram>(std::move(setup));
  const std::string line = listener.program->line();
  listener.port = std::stoi(line.substr(line.rfind(':') + 1));
  return listener;
}

// Seconds to deliver every message once, from kSenders senders.
double deliver(const std::vector<std::string>& messages, int port, const std::string& token) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // Without it each callback waits for the receiver's delayed ACK of its headers (40 ms).
      client.set_tcp_nodelay(true);
      client.set_read_timeout(std::chrono::seconds(60));
      const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
      for (std::size_t i = next++; i < messages.size(); i = next++) {
        const auto reply = client.Post("/", headers, messages[i], "application/json");
        if (!reply || reply->status != 200)
          ++failed;
      }
    });
  for (auto& sender : senders)
    sender.join();
  if (failed > 0)
    std::fprintf(stderr, "%zu callbacks failed\n", failed.load());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t callbacks = argc > 1 ? std::stoul(argv[1]) : 4000;
  const std::size_t confirmed = argc > 2 ? std::stoul(argv[2]) : 50;
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const auto program = (self / "../ravenquill_entries/ravenquill-entries").string();
  setenv("RAVENQUILL_API_KEY", kApiKey, 1);
  setenv("RAVENQUILL_WEBHOOK_KEY", kWebhookKey, 1);
  const fs::path folder = fs::temp_directory_path() / "rq-listen-timing";
  fs::remove_all(folder);
  fs::create_directories(folder);

  ravenquill::sandbox::SandboxService service({kAccount, kApiKey, "unused-prefill-key"},
                                              "ravenquill.com");
  service.add_demo();
  service.generate_demo_entries(callbacks);
  service.server().set_recording(false);
  const auto fields = *service.state().form("signup");
  std::vector<std::string> messages;
  for (std::size_t n = 1; n <= callbacks; ++n) {
    char reference[32];
    std::snprintf(reference, sizeof reference, "RQ-G%06zu", n);
    const auto entry = service.state().entry(reference);
    messages.push_back(
        ravenquill::sandbox::webhook_message(*entry, fields, "Sign up", service.base_url(), false)
            .dump());
  }
  const auto token = service.webhooks().token(
      ravenquill::sandbox::WebhookTarget{"http://127.0.0.1:1/", kWebhookKey, "HS256"});

  auto listener = start_listener(program, folder / "plain.db", service.base_url(), false);
  const double plain = deliver(messages, listener.port, token);
  listener.program->stop(SIGTERM);
  std::printf("listen: %zu callbacks from %d senders in %.2f s: %.0f stored per second\n",
              callbacks, kSenders, plain, static_cast<double>(callbacks) / plain);

  // The same callbacks into PostgreSQL: a private server on this computer, over its socket.
  {
    rqtest::PrivatePostgres postgres;
    listener = start_listener(program, postgres.uri(), service.base_url(), false);
    const double into_postgres = deliver(messages, listener.port, token);
    listener.program->stop(SIGTERM);
    std::printf("listen into PostgreSQL: %zu callbacks from %d senders in %.2f s: %.0f stored per "
                "second (%.2fx SQLite's time)\n",
                callbacks, kSenders, into_postgres, static_cast<double>(callbacks) / into_postgres,
                into_postgres / plain);
  }

  listener = start_listener(program, folder / "confirmed.db", service.base_url(), true);
  const std::vector<std::string> some(messages.begin(),
                                      messages.begin() + static_cast<long>(confirmed));
  const double confirming = deliver(some, listener.port, token);
  listener.program->stop(SIGTERM);
  // Each confirmation is one request through the gate, spaced from the one before.
  const double floor = static_cast<double>(confirmed - 1) * ravenquill::Request::DELAY_BTW_REQS;
  std::printf("listen --confirm: %zu callbacks in %.2f s against the gate's floor of %.2f s "
              "(%.3fx)\n",
              confirmed, confirming, floor, confirming / floor);
  fs::remove_all(folder);
}
