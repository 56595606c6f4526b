// Costs of the service client core: tokens, and the request gate against bare libcurl.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "http/request_internals.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_sandbox/loopback_server.hpp"
#include "ravenquill_text/codec.hpp"

namespace {

using ravenquill::APIAuthenticator;
using ravenquill::Request;

void BM_AuthorizationHeaderCached(benchmark::State& state) {
  // The header is fetched once before the loop, so whatever the first call costs stays out of the
  // timing and the loop sees only repeat calls on the same object.
  APIAuthenticator auth("RQA-123456", "an-api-key-of-typical-length-0123456789");
  benchmark::DoNotOptimize(auth.get_authorization_header());
  for (auto _ : state)
    benchmark::DoNotOptimize(auth.get_authorization_header());
}
BENCHMARK(BM_AuthorizationHeaderCached);

void BM_CreateToken(benchmark::State& state) {
  APIAuthenticator auth("RQA-123456", "an-api-key-of-typical-length-0123456789");
  // Unlike the header benchmark above, nothing is called ahead of the loop: each pass asks for a
  // token anew.
  for (auto _ : state)
    benchmark::DoNotOptimize(auth.create_token());
}
BENCHMARK(BM_CreateToken);

// A callback's Authorization header as the service sends it.
std::string webhook_header(const std::string& key) {
  // The clock reading is cut to whole seconds. The claims hold from this moment for an hour, so a
  // reading of 1700000000 gives an expiry of 1700003600. Callers build the header once and reuse
  // it for all their passes.
  const auto now = static_cast<std::int64_t>(ravenquill::system_wall_clock());
  const nlohmann::ordered_json claims = {{"iss", ravenquill::Authenticator::ISSUER()},
                                         {"sub", "RQA-123456"},
                                         {"aud", "webhook"},
                                         {"iat", now},
                                         {"nbf", now},
                                         {"exp", now + 3600}};
  // A JWT's signature covers the encoded text, header and claims joined by a dot, not the JSON
  // itself. The same string must therefore go into both the HMAC and the returned header.
  const std::string input =
      ravenquill::codec::base64url_encode(R"({"alg":"HS256","typ":"JWT"})", false) + "." +
      ravenquill::codec::base64url_encode(claims.dump(), false);
  return "Bearer " + input + "." +
         ravenquill::codec::base64url_encode(
             ravenquill::codec::hmac(ravenquill::codec::HashAlgorithm::sha256, key, input), false);
}

void BM_WebhookVerifyRequest(benchmark::State& state) {
  const std::string key = "webhook-key-of-typical-length-0123456789";
  // The verifier holds the same key that signs the header, so the loop measures the path of a
  // matching signature.
  const ravenquill::WebhookAuthenticator verifier(key);
  const std::string header = webhook_header(key);
  for (auto _ : state)
    benchmark::DoNotOptimize(verifier.verify_request(header));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebhookVerifyRequest);

void BM_BareHmacOfTheSigningInput(benchmark::State& state) {
  const std::string key = "webhook-key-of-typical-length-0123456789";
  const std::string header = webhook_header(key);
  // Cuts the signed text back out of the header: 7 skips "Bearer ", and the last dot is the one
  // before the signature, as base64url has no dots. For "Bearer aa.bb.cc" that dot is at 12, so 5
  // characters are taken, "aa.bb".
  const std::string input = header.substr(7, header.rfind('.') - 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ravenquill::codec::hmac(ravenquill::codec::HashAlgorithm::sha256, key, input));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHmacOfTheSigningInput);

// One loopback server for the whole program, answering a small JSON reply.
const std::string& ping_url() {
  static ravenquill::sandbox::LoopbackServer server;
  // Initialised after the server and once only, so the reply is scripted before any caller has the
  // address. Both statics live until the program exits, which keeps the returned reference valid.
  static const std::string url = [] {
    server.script("GET", "/api/v1/forms/bench/fields",
                  ravenquill::sandbox::Reply::json({{"id", 1}, {"name", "Name"}}));
    return server.base_url() + "/api/v1/forms/bench/fields";
  }();
  return url;
}

// The gate with spacing switched off by its clock: every reading is a second after the last.
void BM_GateGet(benchmark::State& state) {
  ravenquill::detail::RequestPacing pacing;
  // The count sits behind a shared pointer so that copies of this callable go on from one another
  // instead of each starting at zero.
  pacing.now = [tick = std::make_shared<long>(0)] {
    return ravenquill::detail::RequestPacing::Clock::time_point(std::chrono::seconds(++*tick));
  };
  pacing.sleep = [](ravenquill::detail::RequestPacing::Clock::duration) {};
  Request gate;
  ravenquill::detail::RequestInternals::set_pacing(gate, pacing);
  ravenquill::RequestOptions options;
  options.headers = {{"Authorization", "Bearer token"}};
  // Fetched before the loop, so that starting the server is not timed.
  const std::string& url = ping_url();
  for (auto _ : state)
    benchmark::DoNotOptimize(gate("GET", url, options).body());
}
// Wall time is used because a request mostly waits on its socket, which processor time would leave
// out.
BENCHMARK(BM_GateGet)->UseRealTime();

// A libcurl write callback. It must return the full byte count, as any other value makes libcurl
// abort the transfer. Despite the name, the bytes are kept in the string.
std::size_t discard_into(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The floor: plain libcurl, one handle reused, the same request.
void BM_PlainCurlGet(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  // libcurl keeps only the pointer to this list, so it must outlive every transfer and is freed
  // after the loop.
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
  const std::string& url = ping_url();
  for (auto _ : state) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_into);
    // The body is a new string on each pass, so its address has to be handed over again before
    // each transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_PlainCurlGet)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
