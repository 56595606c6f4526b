#pragma once
// A sandbox service with the library pointed at it, and the gate's spacing off: the tests of
// entries talk to it over real HTTP and read back what it was sent.

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internals.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

namespace rqtest {

class SandboxTest : public testing::Test {
protected:
  ravenquill::sandbox::SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  ScopedSettings settings{service.base_url(), "sandbox.test"};
  std::shared_ptr<ravenquill::APIAuthenticator> auth =
      std::make_shared<ravenquill::APIAuthenticator>("RQA-77", "api-key");

  void SetUp() override {
    // The gate's spacing is not what these tests are about.
    ravenquill::detail::RequestPacing no_spacing;
    no_spacing.sleep = [](ravenquill::detail::RequestPacing::Clock::duration) {};
    ravenquill::detail::RequestInternals::set_pacing(ravenquill::request(), no_spacing);
  }
  void TearDown() override {
    ravenquill::detail::RequestInternals::set_pacing(ravenquill::request(), {});
    ravenquill::request().close_idle_connections();
  }

  ravenquill::sandbox::RecordedRequest last_request() { return service.server().requests().back(); }
  // The multipart parts of the last request, by name.
  std::map<std::string, std::string> last_parts() {
    std::map<std::string, std::string> parts;
    for (const auto& part : last_request().parts)
      parts[part.name] = part.content;
    return parts;
  }
};

} // namespace rqtest
