#pragma once
// A sandbox with its demo form, and an HTTP client that sends each request with a valid access
// token: for tests that talk to the routes as an account holder's program does.

#include <memory>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"
#include "support.hpp"

namespace rqtest {

class SignedInClient : public testing::Test {
protected:
  ravenquill::sandbox::SandboxService service{{"RQA-77", "api-key", "prefill-key"}, "sandbox.test"};
  ScopedSettings settings{service.base_url(), "sandbox.test"};
  std::shared_ptr<ravenquill::APIAuthenticator> auth =
      std::make_shared<ravenquill::APIAuthenticator>("RQA-77", "api-key");
  httplib::Client client{service.base_url()};

  void SetUp() override {
    service.add_demo();
    client.set_default_headers({{"Authorization", "Bearer " + auth->get_access_token()}});
  }
  void TearDown() override { ravenquill::request().close_idle_connections(); }
};

} // namespace rqtest
