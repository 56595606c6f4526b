// The sandbox's request handling: routes, token checks, queries and bodies, with requests
// made from the input and answered without the network.
//
// Input: "METHOD TARGET", header lines "Name: value", an empty line, the body. "@token@" in a
// header becomes a valid access token, so that the routes behind the token check are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravenquill_api/auth.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"

namespace {

using namespace ravenquill::sandbox;

constexpr std::string_view TOKEN_MARK = "@token@";

struct Sandbox {
  Sandbox() : service({"RQA-1000001", "fuzz-api-key", "fuzz-prefill-key"}, "ravenquill.com") {
    service.add_demo();
    service.generate_demo_entries(20);
    service.server().set_recording(false);
  }
  SandboxService service;
  ravenquill::APIAuthenticator authenticator{"RQA-1000001", "fuzz-api-key"};
};

std::string_view next_line(std::string_view& input) {
  const auto end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view request_line = next_line(input);
  const auto space = request_line.find(' ');
  if (space == std::string_view::npos)
    return 0;
  Pairs headers;
  for (std::string_view line = next_line(input); !line.empty(); line = next_line(input)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    if (const auto mark = value.find(TOKEN_MARK); mark != std::string::npos)
      value.replace(mark, TOKEN_MARK.size(), sandbox.authenticator.get_access_token());
    headers.emplace_back(line.substr(0, colon), std::move(value));
  }
  const auto request =
      describe_request(std::string(request_line.substr(0, space)), request_line.substr(space + 1),
                       headers, std::string(input));
  (void)sandbox.service.server().answer(request);
  return 0;
}
