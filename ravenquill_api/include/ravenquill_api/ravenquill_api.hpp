#pragma once
/// @file
/// ravenquill_api: a client library for the Ravenquill form service.
///
/// @code
/// #include <ravenquill_api/ravenquill_api.hpp>
///
/// // One authenticator per account, shared by everything that calls the service.
/// auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-123456", api_key);
///
/// // A signed pre-filled form URL. The form's fields are fetched once per process; building
/// // and signing URLs makes no request.
/// ravenquill::PreFilledForm form(auth, "MyForm", prefill_key);
/// for (const auto& field : form.fields_by_name("Email"))  // trimmed, any letter case
///   form.pre_fill(*field, "jane@example.com", /*readonly=*/true);
/// std::string url = form.get_url();
///
/// // A stored entry, its fields' values typed ("number" fields hold exact decimals).
/// auto entry = ravenquill::FormEntry::fetch(auth, "AB12-CD34");
/// for (const auto& field : entry->fields())
///   std::cout << field->name() << ": " << ravenquill::text_form(field->value()) << "\n";
///
/// // A webhook: verify the Authorization header, then read the body.
/// ravenquill::WebhookAuthenticator webhooks(webhook_key);
/// webhooks.verify_request(authorization_header);  // or throws
/// auto hooked = ravenquill::FormEntry::create(nlohmann::ordered_json::parse(body));
/// @endcode

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/auth.hpp"
#include "ravenquill_api/datetime.hpp"
#include "ravenquill_api/decimal.hpp"
#include "ravenquill_api/entry.hpp"
#include "ravenquill_api/entry_search.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/field.hpp"
#include "ravenquill_api/field_index.hpp"
#include "ravenquill_api/field_kinds.hpp"
#include "ravenquill_api/form.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/prefilled_form.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_api/value.hpp"
#include "ravenquill_api/webhook_auth.hpp"
#include "ravenquill_api/webhook_entry.hpp"
