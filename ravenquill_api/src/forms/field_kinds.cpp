/*
 * Implements the special field classes and the registry that picks one from a type text.
 * make_field() looks the type up and calls the maker it finds, or the plain Field's maker for an
 * unknown type; layout_of() goes the other way, from a maker to its layout, and both rest on
 * kKnownKinds. The classes differ mainly in how a value is read and revised: Readonly and Upload
 * refuse without sending anything, Option checks the value first, and Date parses its text when
 * read.
 */
#include "ravenquill_api/field_kinds.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "forms/field_placer.hpp"
#include "forms/field_values.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_text/unicode.hpp"
#include "text/boolean_text.hpp"

namespace ravenquill {
namespace {

// Empty text counts as absent, so an empty ID or URL is derived from its counterpart just as a
// missing one is.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// The kind of field of class `Kind`. Its maker is one function per class, so it also tells the
// kind's layout (see layout_of).
template <class Kind> constexpr FieldKind kind_of() {
  // The lambda must stay free of captures: only then does it convert to a plain function pointer,
  // which layout_of can compare.
  return {[](FieldId id, std::string type, std::string name, Value value) -> FieldPtr {
    return std::make_shared<Kind>(std::move(id), std::move(type), std::move(name),
                                  std::move(value));
  }};
}

// A kind the library makes: the type text that picks it, how a field of it is made, and where its
// fields go in an entry's block.
struct KnownKind {
  std::string_view type;
  FieldKind kind;
  const detail::FieldLayout* layout;
};

template <class Kind> constexpr KnownKind known(std::string_view type) {
  return {type, kind_of<Kind>(), &detail::kFieldLayout<Kind>};
}

// The one list of the library's kinds; the first, a plain Field, is picked by no type.
constexpr std::array<KnownKind, 7> kKnownKinds{{
    known<Field>(""),
    known<Readonly>("readonly"),
    known<Boolean>("boolean"),
    known<Option>("option"),
    known<Date>("date"),
    known<Upload>("upload"),
    known<Signature>("signature"),
}};
} // namespace

// Reports an ordinary refusal with an empty code, so callers handle it like one from the service
// and need no catch.
RevisionOutcome Readonly::value(const Value&) {
  return {false, {}, "Content that takes no input is not revised; nothing was sent."};
}

RevisionOutcome Option::value(const Value& new_value) {
  // Without a non-empty array of options there is nothing to check against, and the value goes to
  // the service as it is.
  if (options_ && options_->is_array() && !options_->empty()) {
    const bool offered = std::any_of(options_->begin(), options_->end(), [&](const auto& option) {
      return value_from_json(option) == new_value;
    });
    if (!offered) {
      std::string listed;
      // The opening quote brings its separator along except on the first pass, so options A and B
      // are listed as 'A', 'B'.
      for (const auto& option : *options_)
        listed += (listed.empty() ? "'" : ", '") + text_form(value_from_json(option)) + "'";
      throw std::invalid_argument("Invalid option: \"" + text_form(new_value) +
                                  "\", valid options are: [" + listed + "].");
    }
  }
  return Field::value(new_value);
}

RevisionOutcome Date::value(const Value& new_value) {
  auto outcome = Field::value(new_value);
  cached_date_.reset(); // accepted or not, the next read parses the raw value again
  return outcome;
}

std::string Boolean::api_value() const {
  if (const auto* flag = std::get_if<bool>(&raw_value()))
    return std::string(detail::api_text_of(*flag));
  // A raw value that is neither a bool nor text, an absent one included, counts as unchecked.
  bool checked = false;
  if (const auto* text = std::get_if<std::string>(&raw_value())) {
    checked = detail::is_true_text(unicode::to_lower(*text));
  }
  return std::string(detail::api_text_of(checked));
}

Value Date::value() const {
  const Value& raw = raw_value();
  const auto* text = std::get_if<std::string>(&raw);
  if (text == nullptr || text->empty())
    return raw; // absent, empty text, or already a date
  // The parsed date is kept for later reads, so any change of the raw text must also reset
  // cached_date_, or reads would go on returning the old date.
  if (!cached_date_)
    cached_date_ = parse_iso_date(*text);
  return *cached_date_;
}

Upload::Upload(FieldId id, std::string type, std::string name, Value value)
    : Field(std::move(id), std::move(type), std::move(name), std::move(value)) {
  // Runs in the body because it reads the raw value, which the base class has to store first.
  read_attachment();
}

Upload::Upload(const detail::FieldSlot& slot, Value value) : Field(slot, std::move(value)) {
  read_attachment();
}

// For an attachment that was already read: the raw value is not examined again. No URL is taken
// from it; url() can derive one from the upload ID.
Upload::Upload(const detail::FieldSlot& slot, Value value, Attachment attachment)
    : Field(slot, std::move(value)), filename_(std::move(attachment.filename)),
      upload_id_(std::move(attachment.upload_id)),
      presigned_url_(std::move(attachment.presigned_url)) {}

void Upload::read_attachment() {
  // Only a raw value held as JSON describes an attachment; with any other kind the three members
  // stay as they are.
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&raw_value())) {
    auto attachment = detail::attachment_of(*json).attachment;
    filename_ = std::move(attachment.filename);
    upload_id_ = std::move(attachment.upload_id);
    presigned_url_ = std::move(attachment.presigned_url);
  }
}

RevisionOutcome Upload::value(const Value&) {
  return {false, {}, "An attachment is changed with replace(); nothing was sent."};
}

const std::optional<std::string>& Upload::upload_id() const {
  // Takes what follows the last slash, so "files/ab12" gives "ab12". Without a slash rfind returns
  // npos, and adding 1 wraps it to 0, which keeps the whole text.
  if (!present(upload_id_) && present(url_))
    upload_id_ = url_->substr(url_->rfind('/') + 1);
  return upload_id_;
}

const std::optional<std::string>& Upload::url() const {
  // The derived URL is stored, and from then on the setter throws. A caller with a URL of its own
  // must set it before the first read.
  if (!present(url_) && present(upload_id_))
    url_ = service_url(ACCESS_URL, {detail::url_segment(*upload_id_, "upload ID")});
  return url_;
}

void Upload::url(std::optional<std::string> url) {
  // Tests for any held value, not present(): even an empty URL blocks a second call, while an
  // earlier nullopt does not.
  if (url_)
    throw APIError("URL was already set.");
  url_ = std::move(url);
}

void Upload::presigned_url(std::optional<std::string> url) {
  if (presigned_url_)
    throw APIError("URL was already set.");
  presigned_url_ = std::move(url);
}

std::optional<std::string> Upload::api_url() const {
  // Going through upload_id() lets a field that knows only its URL answer too; nullopt means that
  // neither gave an ID.
  const auto& id = upload_id();
  if (!present(id))
    return std::nullopt;
  return service_url(DOWN_URL, {*id});
}

Signature::Signature(FieldId id, std::string type, std::string name, Value value)
    : Upload(std::move(id), std::move(type), std::move(name), std::move(value)) {
  // Must follow the Upload constructor, which reads the attachment out of the JSON that this call
  // replaces with the signature's text.
  keep_text_only();
}

Signature::Signature(const detail::FieldSlot& slot, Value value) : Upload(slot, std::move(value)) {
  keep_text_only();
}

// Text and attachment arrive already separated. keep_text_only() must not be called here: it would
// find no JSON in the raw value and clear the text.
Signature::Signature(const detail::FieldSlot& slot, std::optional<std::string> text,
                     Attachment attachment)
    : Upload(slot, text ? Value(std::move(*text)) : Value(), std::move(attachment)) {}

void Signature::keep_text_only() {
  std::optional<std::string> text;
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&raw_value()))
    text = detail::attachment_of(*json).text;
  // The text has been taken out by now, since this assignment destroys the JSON it came from.
  // Where no text was found the value becomes absent.
  set_value(text ? Value(std::move(*text)) : Value());
}

const FieldKinds& field_kinds() {
  static const FieldKinds kinds = [] {
    FieldKinds registry;
    // The plain Field has an empty type and is left out, so it is reached only as the fallback in
    // field_kind().
    for (const auto& known : kKnownKinds)
      if (!known.type.empty())
        registry.emplace(known.type, known.kind);
    return registry;
  }();
  return kinds;
}

const FieldKind& field_kind(std::string_view type, const FieldKinds& kinds) {
  const auto kind = kinds.find(type);
  // An unknown type is no error. The fallback is the first entry of kKnownKinds, so the plain
  // Field has to stay in front. The returned reference may point into `kinds`, which must outlive
  // its use.
  return kind == kinds.end() ? kKnownKinds.front().kind : kind->second;
}

FieldPtr make_field(FieldId id, std::string type, std::string name, Value value,
                    const FieldKinds& kinds) {
  // The maker is looked up before `type` is moved, as the lookup views its text. The registry
  // passed in decides the class: FormEntry's holds just upload, signature and date, so "option"
  // gives a plain Field there.
  const FieldFactory make = field_kind(type, kinds).make;
  return make(std::move(id), std::move(type), std::move(name), std::move(value));
}

namespace detail {

const FieldLayout& layout_of(const FieldKind& kind) {
  // Makers are compared by address, so a kind with a maker from outside kKnownKinds has no layout
  // and throws.
  const auto* known =
      std::find_if(kKnownKinds.begin(), kKnownKinds.end(),
                   [&kind](const KnownKind& each) { return each.kind.make == kind.make; });
  if (known == kKnownKinds.end())
    throw std::logic_error("A field kind of the library's registry was expected");
  return *known->layout;
}

} // namespace detail
} // namespace ravenquill
