#include "ravenquill_api/api_entry.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>

#include "auth/authorized.hpp"
#include "entries/entries_page.hpp"
#include "entries/entries_response.hpp"
#include "forms/field_placer.hpp"
#include "forms/field_values.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/settings.hpp"
#include "ravenquill_api/webhook_entry.hpp"
#include "ravenquill_text/unicode.hpp"
#include "json/json_members.hpp"
#include "json/json_reader.hpp"
#include "json/json_view.hpp"

namespace ravenquill {
namespace {

using detail::JsonView;
using nlohmann::ordered_json;

constexpr std::string_view kItem = "The entry item";
constexpr std::string_view kMetadata = "The entry's metadata";
constexpr std::string_view kDescription = "A field description";

std::size_t aligned(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

std::vector<std::shared_ptr<APIEntry>> every_entry(EntriesPage page) {
  std::vector<std::shared_ptr<APIEntry>> entries;
  const std::size_t count = page.size();
  entries.reserve(count);
  for (std::size_t index = 0; index < count; ++index)
    entries.push_back(page.entry(index));
  return entries;
}

} // namespace

// A structure's field descriptions, read once for all the entries of a response, with where
// each field goes in an entry's block of fields. A description that fails to read keeps its
// error, raised only by an entry that has a value for it.
class APIEntry::FieldDescriptions {
public:
  struct Description {
    FieldDescription description;
    const detail::FieldLayout* layout = nullptr;
    bool signature = false; // the kind is Signature: made straight from the JSON value
    std::size_t offset = 0; // in an entry's block of fields
    std::exception_ptr error;
  };

  // `descriptions` lives in the JSON that `owner` keeps.
  FieldDescriptions(JsonView descriptions, std::shared_ptr<const void> owner)
      : descriptions_(descriptions), owner_(std::move(owner)) {}

  const std::vector<Description>& list() {
    std::call_once(read_, [this] { read(); });
    return list_;
  }
  // The bytes that the first `count` fields take in a block, and the alignment it needs.
  std::size_t block_size(std::size_t count) const {
    return count == 0 ? 0 : list_[count - 1].offset + list_[count - 1].layout->size;
  }
  std::size_t block_alignment() const noexcept { return alignment_; }

private:
  void read() {
    if (!descriptions_.is_array())
      throw TypeError("The form structure's fields are not a JSON array");
    const auto items = descriptions_.items();
    list_.reserve(items.size());
    std::size_t offset = 0;
    for (const auto& json : items) {
      Description read;
      try {
        const auto type = json.member("type", kDescription);
        if (!type.is_string())
          throw TypeError("A field type is not text: " + type.dump());
        read.description.type = std::string(type.text());
        read.description.id = detail::field_id_of(json.member("id", kDescription));
        read.description.name = detail::text_of(json.member("name", kDescription), "name");
      } catch (const std::bad_alloc&) {
        throw; // not a fault of the description: no reason to keep failing on it
      } catch (...) {
        read.error = std::current_exception();
      }
      const FieldKind& kind = field_kind(read.description.type, FIELD_SUBCLASSES);
      read.layout = &detail::layout_of(kind);
      read.signature = &kind == &field_kind("signature", FIELD_SUBCLASSES);
      read.offset = aligned(offset, read.layout->alignment);
      offset = read.offset + read.layout->size;
      alignment_ = std::max(alignment_, read.layout->alignment);
      list_.push_back(std::move(read));
    }
    owner_.reset(); // read: the JSON is no longer needed here
  }

  JsonView descriptions_;
  std::shared_ptr<const void> owner_;
  std::once_flag read_;
  std::vector<Description> list_;
  std::size_t alignment_ = alignof(Field);
};

// The fields of one entry, made in one block of memory: every field of the entry shares the
// block's ownership, and through it the descriptions the fields point into. The block ends
// with the addresses of the fields made so far, for their destruction.
class APIEntry::FieldBlock {
  struct Made {
    Field* field;
  };

public:
  FieldBlock(std::shared_ptr<FieldDescriptions> descriptions, std::size_t count)
      : descriptions_(std::move(descriptions)), alignment_(descriptions_->block_alignment()),
        made_at_(aligned(descriptions_->block_size(count), alignof(Made))),
        storage_(allocate(std::max<std::size_t>(made_at_ + count * sizeof(Made), 1), alignment_)) {}
  ~FieldBlock() {
    const Made* records = made_fields();
    for (std::size_t index = made_count_; index > 0; --index)
      records[index - 1].field->~Field();
    release(storage_, alignment_);
  }
  FieldBlock(const FieldBlock&) = delete;
  FieldBlock& operator=(const FieldBlock&) = delete;

  // The next field, of the description's kind, in its place in the block.
  Field* make(const FieldDescriptions::Description& description, Value&& value) {
    return made(description.layout->make_at(storage_ + description.offset,
                                            detail::FieldSlot{description.description},
                                            std::move(value)));
  }
  // The next field, a signature, read straight from its JSON value: a signature keeps only its
  // text and attachment data, so the JSON object it would drop is never made.
  Field* make_signature(const FieldDescriptions::Description& description, const JsonView& value) {
    auto [attachment, text] = detail::attachment_of(value);
    return made(detail::FieldPlacer::make_signature_at(storage_ + description.offset,
                                                       detail::FieldSlot{description.description},
                                                       std::move(text), std::move(attachment)));
  }

private:
  static constexpr std::size_t kNewAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  static std::byte* allocate(std::size_t size, std::size_t alignment) {
    return static_cast<std::byte*>(alignment > kNewAlignment
                                       ? ::operator new(size, std::align_val_t(alignment))
                                       : ::operator new(size));
  }
  static void release(std::byte* storage, std::size_t alignment) noexcept {
    if (alignment > kNewAlignment)
      ::operator delete(storage, std::align_val_t(alignment));
    else
      ::operator delete(storage);
  }
  Made* made_fields() noexcept { return reinterpret_cast<Made*>(storage_ + made_at_); }
  // Records a field just made, for its destruction.
  Field* made(Field* field) noexcept {
    made_fields()[made_count_++] = Made{field};
    return field;
  }

  std::shared_ptr<FieldDescriptions> descriptions_;
  std::size_t alignment_;
  std::size_t made_at_; // where the addresses of the made fields start
  std::byte* storage_;  // owned: released in the destructor, after the fields in it
  std::size_t made_count_ = 0;
};

APIEntry::APIEntry(SharedJson message, const SharedJson& structure, std::size_t message_index)
    : APIEntry(message ? std::make_shared<const Response>(
                             std::make_shared<const detail::JsonDocument>(std::move(message)),
                             std::nullopt)
                       : nullptr,
               structure, message_index, nullptr) {}

APIEntry::APIEntry(std::shared_ptr<const Response> response, const SharedJson& structure,
                   std::size_t message_index, std::shared_ptr<FieldDescriptions> descriptions)
    : response_(std::move(response)), message_index_(message_index),
      read_descriptions_(std::move(descriptions)) {
  if (!response_)
    throw std::invalid_argument("An API entry needs an entries response.");
  load(structure);
}

APIEntry::~APIEntry() = default;

const SharedJson& APIEntry::message() const {
  return response_->message();
}

std::vector<std::shared_ptr<APIEntry>> APIEntry::entries_of(SharedJson message,
                                                            SharedJson structure) {
  return every_entry(EntriesPage(std::move(message), std::move(structure)));
}

std::vector<std::shared_ptr<APIEntry>> APIEntry::entries_of(const Reply& reply,
                                                            SharedJson structure) {
  return every_entry(EntriesPage(reply, std::move(structure)));
}

void APIEntry::load(const SharedJson& structure) {
  const JsonView response = response_->root();
  if (response_->form_id())
    form_id_ = *response_->form_id();
  else
    form_id_ = detail::own_form_id(response);
  auto descriptions = set_structure(structure);
  const auto& items = response_->items();
  if (message_index_ >= items.size())
    throw std::out_of_range("The entries response has no entry item " +
                            std::to_string(message_index_) + " (it has " +
                            std::to_string(items.size()) + ")");
  const JsonView item = items[message_index_];
  const JsonView metadata = item.member("metadata", kItem);
  ref_num_ = detail::text_of(metadata.member("reference_number", kMetadata), "reference_number");
  const JsonView date = metadata.member("date_submitted", kMetadata);
  if (!date.is_string())
    throw std::invalid_argument("date_submitted is not text: " + date.dump());
  date_ = DateTime::parse(date.text());
  if (const auto ip = metadata.find("ip_address"); ip && !ip->is_null())
    ip_address_ = detail::text_of(*ip, "ip_address");
  // The optional attributes, copied out of the item (they are few and small).
  const auto copy = [&item](std::string_view name) -> std::optional<ordered_json> {
    if (const auto member = item.find(name))
      return member->to_json();
    return std::nullopt;
  };
  set_optional_entry_attributes({copy("context"), copy("payment"), copy("amount_due")});
  if (!read_descriptions_)
    read_descriptions_ = std::move(descriptions);
}

std::shared_ptr<APIEntry::FieldDescriptions> APIEntry::set_structure(const SharedJson& structure) {
  if (!detail::is_structure_given(structure)) {
    const JsonView fields = response_->root().member("fields", detail::kResponse);
    return read_descriptions_ ? nullptr : std::make_shared<FieldDescriptions>(fields, response_);
  }
  const auto* form = detail::find_member(*structure, "form");
  if (form_id_ && !form_id_->empty()) {
    const auto* id = form ? detail::find_member(*form, "id") : nullptr;
    if (id == nullptr)
      throw APIError("Not a valid form structure.");
    if (!(id->is_string() || id->is_number()) || detail::text_of(*id, "id") != *form_id_)
      throw APIError("Did you pass the structure of the wrong form?");
  }
  const auto* fields = detail::find_member(*structure, "fields");
  if (fields == nullptr)
    throw APIError("Not a valid form structure.");
  if (fields->is_null())
    throw APIError("Did you pass the structure of the wrong form?");
  structure_ = structure;
  return read_descriptions_ ? nullptr : std::make_shared<FieldDescriptions>(*fields, structure);
}

SharedJson APIEntry::form_structure() const {
  if (structure_)
    return structure_;
  if (!response_structure_) {
    const JsonView response = response_->root();
    const ordered_json form = response_->form_id()
                                  ? ordered_json{{"id", *response_->form_id()}}
                                  : response.member("form", detail::kResponse).to_json();
    response_structure_ = std::make_shared<const ordered_json>(ordered_json{
        {"form", form}, {"fields", response.member("fields", detail::kResponse).to_json()}});
  }
  return response_structure_;
}

void APIEntry::make_fields(FieldIndex& fields, const std::weak_ptr<FormEntry>& entry) {
  const auto& descriptions = read_descriptions_->list();
  const JsonView values = response_->items()[message_index_].member("entry", kItem);
  if (!values.is_array())
    throw TypeError("The entry item's values are not a JSON array");
  const std::size_t count = std::min(descriptions.size(), values.size());
  const auto block = std::make_shared<FieldBlock>(read_descriptions_, count);
  fields.reserve(count);
  std::size_t index = 0;
  values.each_item([&](const JsonView& value) {
    if (index == count)
      return false;
    const auto& description = descriptions[index++];
    if (description.error)
      std::rethrow_exception(description.error);
    Field* field =
        description.signature
            ? block->make_signature(description, value)
            : block->make(description, detail::typed_value(description.description.type, value));
    field->set_entry(entry);
    fields.add(FieldPtr(block, field));
    return true;
  });
}

} // namespace ravenquill
