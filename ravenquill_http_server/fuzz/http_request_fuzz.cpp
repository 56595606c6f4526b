// Raw request bytes (request lines, headers, framing, bodies, several requests in a row) sent to
// the server over a real connection, with a trivial set of routes; the connection's sending side
// is then closed and the first reply read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ravenquill_http_server/http_server.hpp"
#include "raw_connection.hpp"

namespace {

using namespace ravenquill::http_server;

HttpServer& server() {
  static HttpServer instance(
      [] {
        ServerOptions options;
        options.limits.headers = std::chrono::milliseconds(500);
        options.limits.body = std::chrono::milliseconds(500);
        return options;
      }(),
      [](const Request& head) {
        Admission admission;
        admission.body_limit = 4096;
        if (head.target.starts_with("/private") && !head.header("Authorization"))
          admission.refusal = Response::json_message(401, "No token.");
        else if (head.target.starts_with("/outbound"))
          admission.lane = Admission::Lane::outbound;
        return admission;
      },
      [](const Request& request) {
        if (request.target.starts_with("/throw"))
          throw std::runtime_error("failed");
        Response response;
        response.body = request.body.empty() ? request.target : request.body;
        if (request.target.starts_with("/close"))
          response.ending = Response::Ending::close_without_reply;
        return response;
      });
  return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rqtest::RawConnection client(server().port());
  client.send(std::string_view(reinterpret_cast<const char*>(data), size));
  client.close_sending();
  (void)client.receive(std::chrono::milliseconds(100));
  return 0;
}
