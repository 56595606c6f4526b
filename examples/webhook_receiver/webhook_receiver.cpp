// A webhook receiver to start an integration from: it verifies each callback's token with the
// webhook key, reads the entry, prints its typed fields and answers 200 (401 for a callback
// that does not verify, 400 for a body that is not an entry).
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

#include <sys/socket.h>

#include <httplib.h>

#include "ravenquill_api/ravenquill_api.hpp"

namespace {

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

  httplib::Server server;
  // httplib sets SO_REUSEPORT by default: then a second receiver on a taken port would also
  // "listen" and take half of the callbacks. SO_REUSEADDR alone only lets a restart bind past
  // connections in TIME_WAIT; if it cannot be set, the bind below still says whether the port
  // can be had.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    try {
      webhooks.verify_request(request.get_header_value("Authorization"));
    } catch (const ravenquill::AuthenticationError& error) {
      print(std::string("Refused a callback to ") + request.path + ": " + error.what() + "\n");
      response.status = 401;
      response.set_content(R"({"message":"The callback's token does not verify."})",
                           "application/json");
      return;
    }
    try {
      const auto entry = ravenquill::FormEntry::create(nlohmann::ordered_json::parse(request.body));
      print(describe(*entry));
      response.set_content(R"({"ok":true})", "application/json");
    } catch (const std::exception& error) {
      print(std::string("A verified callback is not an entry: ") + error.what() + "\n");
      response.status = 400;
      response.set_content(R"({"message":"The body is not an entry."})", "application/json");
    }
  });
  // Port 0 takes any free port (the line below says which).
  const int asked = port;
  if (port == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) {
    std::cerr << "webhook_receiver: cannot listen on 127.0.0.1:" << asked << ": port " << asked
              << " is in use or not allowed\n";
    return 1;
  }
  print("Webhook receiver listening on http://127.0.0.1:" + std::to_string(port) + "/\n");
  server.listen_after_bind();
  return 0;
}
