// A webhook receiver to start an integration from: it verifies each callback's token with the
// webhook key, reads the entry, prints its typed fields and answers 200 (401 for a callback
// that does not verify, 400 for a body that is not an entry), on the project's HTTP server
// component.
//
//   RAVENQUILL_WEBHOOK_KEY=... webhook_receiver [--port 8081]   (0: any free port)
//
// The key comes from the environment: on the command line every user of the machine could
// read it.
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <csignal>
#include <optional>
#include <pthread.h>

#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_http_server/http_server.hpp"

namespace {

namespace http_server = ravenquill::http_server;

// An entry's message is a few kilobytes; nothing larger is read.
constexpr std::size_t kMaxCallback = std::size_t{1} << 20;

std::mutex output_mutex; // callbacks arrive on several threads; their lines stay together

void print(const std::string& text) {
  const std::lock_guard lock(output_mutex);
  std::cout << text << std::flush;
}

std::string describe(ravenquill::FormEntry& entry) {
  std::string text = "Entry " + entry.reference_number().value_or("?") + " of form " +
                     entry.form_id().value_or("?");
  if (const auto* hooked = dynamic_cast<ravenquill::WebhookEntry*>(&entry);
      hooked != nullptr && hooked->is_validation_hook())
    text += " (validation webhook)";
  if (entry.date_submitted())
    text += ", submitted " + entry.date_submitted()->to_string();
  text += "\n";
  for (const auto& field : entry.fields()) {
    const std::string value = ravenquill::text_form(field->value());
    text += "  " + field->name() + " [" + field->type() +
            "]: " + (value.empty() ? std::string("(empty)") : value) + "\n";
  }
  return text;
}

} // namespace

int main(int argc, char** argv) {
  int port = 8081;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (argument == "--port" && error == std::errc() && end == value.data() + value.size() &&
        !value.empty() && port >= 0 && port <= 65535) {
      ++i;
    } else {
      std::cerr << "Usage: RAVENQUILL_WEBHOOK_KEY=... webhook_receiver [--port N]\n";
      return 2;
    }
  }
  const char* key = std::getenv("RAVENQUILL_WEBHOOK_KEY"); // NOLINT(concurrency-mt-unsafe)
  if (key == nullptr || *key == '\0') {
    std::cerr << "webhook_receiver: set RAVENQUILL_WEBHOOK_KEY to the webhook key\n";
    return 2;
  }
  const ravenquill::WebhookAuthenticator webhooks(key);
  // Ctrl+C and SIGTERM end the receiver cleanly: blocked in every thread (the server's inherit
  // the mask), and taken by this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // [verify]
  // The token is checked from the headers, before the body is read: a callback that does not
  // verify costs its sender nothing more than its headers.
  const auto admit = [&](const http_server::Request& head) {
    http_server::Admission admission;
    admission.body_limit = kMaxCallback;
    try {
      webhooks.verify_request(std::string(head.header("Authorization").value_or("")));
    } catch (const ravenquill::AuthenticationError& error) {
      print("Refused a callback to " + head.target + ": " + error.what() + "\n");
      admission.refusal =
          http_server::Response::json_message(401, "The callback's token does not verify.");
    }
    return admission;
  };
  const auto handle = [](const http_server::Request& request) {
    try {
      const auto entry = ravenquill::FormEntry::create(nlohmann::ordered_json::parse(request.body));
      print(describe(*entry));
      http_server::Response response;
      response.body = R"({"ok":true})";
      return response;
    } catch (const std::exception& error) {
      print(std::string("A verified callback is not an entry: ") + error.what() + "\n");
      return http_server::Response::json_message(400, "The body is not an entry.");
    }
  };
  // [verify]
  http_server::ServerOptions options;
  options.port = port; // 0 takes any free port (the line below says which)
  options.log_name = "webhook_receiver";
  std::optional<http_server::HttpServer> server;
  try {
    server.emplace(options, admit, handle);
  } catch (const std::runtime_error& error) {
    std::cerr << "webhook_receiver: " << error.what() << "\n";
    return 1;
  }
  print("Webhook receiver listening on " + server->base_url() + "/\n");
  int received = 0;
  // It fails only for a set of signals that is not valid, which this one is.
  while (sigwait(&stop_signals, &received) != 0) {
  }
  server->stop();
  return 0;
}
