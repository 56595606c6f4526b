#pragma once
// A fake service holding form structures, and the library pointed at it.

#include <atomic>
#include <string>
#include <vector>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/loopback_server.hpp"
#include "support.hpp"

namespace rqtest {

inline nlohmann::ordered_json field_description(nlohmann::ordered_json id, std::string type,
                                                std::string name, int index,
                                                const std::string& prefill_parameter = "") {
  nlohmann::ordered_json field = {
      {"id", std::move(id)}, {"type", type}, {"name", std::move(name)}, {"index", index}};
  if (type != "readonly")
    field["prefill_parameter"] =
        prefill_parameter.empty() ? "p" + std::to_string(index) : prefill_parameter;
  if (type == "option")
    field["options"] = {"Red", "Green"};
  return field;
}

// The form structure cache lives as long as the process, so every test uses form IDs of its
// own.
inline std::string unique_form_id(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + std::to_string(++counter);
}

class FormService {
public:
  FormService() : settings_(server.base_url()) {}
  // The process-wide gate keeps its connections open; close them so the server stops at once.
  ~FormService() { ravenquill::request().close_idle_connections(); }
  FormService(const FormService&) = delete;
  FormService& operator=(const FormService&) = delete;

  // Serves the field descriptions for the form; returns the path the library requests.
  std::string serve(const std::string& form_id, std::vector<nlohmann::ordered_json> fields) {
    return serve_reply(form_id, nlohmann::ordered_json(std::move(fields)));
  }
  // Serves any JSON as the form's fields reply.
  std::string serve_reply(const std::string& form_id, const nlohmann::ordered_json& reply) {
    std::string path = "/api/v1/forms/" + form_id + "/fields";
    server.script("GET", path, ravenquill::sandbox::Reply::json(reply));
    return path;
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
      count += request.path == path ? 1 : 0;
    return count;
  }

  std::shared_ptr<ravenquill::APIAuthenticator> auth =
      std::make_shared<ravenquill::APIAuthenticator>("RQA-1001", "the-api-key");
  ravenquill::sandbox::LoopbackServer server;

private:
  ScopedSettings settings_;
};

} // namespace rqtest
