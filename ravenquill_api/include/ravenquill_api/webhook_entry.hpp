#pragma once
/// @file
/// An entry read from the body of a webhook callback. Verify the callback's Authorization header
/// (WebhookAuthenticator) before trusting the body.

#include <optional>

#include "ravenquill_api/entry.hpp"

namespace ravenquill {

/// An entry read from a webhook callback's message.
class WebhookEntry : public FormEntry {
public:
  ///@{
  /// Reads form_id, rq_ref_num, form_name, api_date (UTC, written without a zone designator) and
  /// api_version, in that order, then context, payment and amount_due; the fields are built on
  /// first use. A missing member is a std::out_of_range naming it; an api_date or api_version
  /// that does not read is a std::invalid_argument. It does not look at api_id.
  explicit WebhookEntry(SharedJson message);
  explicit WebhookEntry(nlohmann::ordered_json message);
  ///@}

  /// The amount due with the submission, or absent.
  const std::optional<AmountDetails>& amount_due() const noexcept { return amount_due_; }
  /// True for a validation webhook: the message's `action` is exactly "validate".
  bool is_validation_hook() const;
  /// The message, as received.
  const nlohmann::ordered_json& message() const noexcept { return *message_; }

protected:
  void make_fields(FieldIndex& fields, const std::weak_ptr<FormEntry>& entry) override;

private:
  SharedJson message_;
};

} // namespace ravenquill
