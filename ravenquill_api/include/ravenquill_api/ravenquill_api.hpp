#pragma once
// ravenquill_api: a client library for the Ravenquill form service.
//
//   #include <ravenquill_api/ravenquill_api.hpp>
//   auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-123", api_key);
//   auto reply = ravenquill::request()("GET", url, {{{"Authorization",
//   auth->get_authorization_header()}}});

#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/codec.hpp"
#include "ravenquill_api/decimal.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/form.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_api/webhook_auth.hpp"
