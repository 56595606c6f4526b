/*
 * Finds entries by text, by submission date or by reference number and yields them one at a time.
 * The search functions build a query and wrap a Source in an EntrySequence, whose Walk asks the
 * source for the next entry when an iterator is looked at. A source reads a reply into an
 * EntriesPage and makes entries from it on demand, so paged searches send their requests during
 * the walk, while fetch_batch() sends its one request at once. The iterators of a sequence share
 * one Walk, so it is walked only once, and an error ends it.
 */
#include "ravenquill_api/entry_search.hpp"

#include <map>
#include <ranges>

#include "auth/authorized.hpp"
#include "entries/entries_page.hpp"
#include "http/url_segment.hpp"
#include "ravenquill_api/errors.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"
#include "json/json_members.hpp"

namespace ravenquill {

// begin() is const because it changes only the Walk that the sequence points to, so a const
// sequence is a range too. viewable_range lets a temporary sequence be piped into std::views
// adaptors.
static_assert(std::ranges::input_range<EntrySequence>);
static_assert(std::ranges::viewable_range<EntrySequence>);
static_assert(std::ranges::input_range<const EntrySequence>);

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kReply = "The reply";

// A list's items as given, empty ones included (["", "red"] is ",red").
std::string joined(const Tags& tags) {
  if (const auto* text = std::get_if<std::string>(&tags))
    return *text;
  std::string out;
  const auto& list = std::get<std::vector<std::string>>(tags);
  // The comma depends on the position and not on the text, so [""] gives "", which search() leaves
  // out, and ["", ""] gives ",", which it sends.
  for (std::size_t i = 0; i < list.size(); ++i)
    out += (i == 0 ? "" : ",") + list[i];
  return out;
}

// The query field `name`, added last the first time and changed in place afterwards.
void set_field(FormFields& fields, std::string_view name, FieldValue value) {
  // The paged sources set `offset` anew for each page in the same query; appending it each time
  // would send the old offsets as well.
  for (auto& [field, current] : fields)
    if (field == name) {
      current = std::move(value);
      return;
    }
  fields.emplace_back(std::string(name), std::move(value));
}

// The entries of one page, made one at a time, each carrying the caller's authenticator.
class PageReader {
public:
  PageReader(EntriesPage page, std::shared_ptr<APIAuthenticator> auth)
      : page_(std::move(page)), auth_(std::move(auth)) {}

  std::shared_ptr<APIEntry> entry(std::size_t index) {
    auto made = page_.entry(index);
    made->set_authenticator(auth_);
    return made;
  }

private:
  EntriesPage page_;
  std::shared_ptr<APIAuthenticator> auth_;
};

// A batch reply with its form replaced by one of the caller's form ID, as the entries carry it.
SharedJson batch_message(ordered_json reply, const std::string& form_id) {
  // Checked before the assignment because nlohmann turns a null into an object when a member is
  // assigned, so a null reply would otherwise pass this point.
  if (!reply.is_object())
    throw TypeError("The reply is not an entries response");
  reply["form"] = ordered_json{{"id", form_id}};
  return std::make_shared<const ordered_json>(std::move(reply));
}

// `structure` is the reverse of structure_known: field descriptions are asked for only when the
// caller has none. An empty timezone is sent as JSON null, whereas by_dates() leaves it out.
ordered_json batch_reply(const std::shared_ptr<APIAuthenticator>& auth, const std::string& form_id,
                         const std::vector<std::string>& reference_numbers,
                         std::string_view timezone, bool structure_known) {
  RequestOptions options;
  options.json =
      ordered_json{{"reference_numbers", reference_numbers},
                   {"structure", !structure_known},
                   {"timezone", timezone.empty() ? ordered_json(nullptr) : ordered_json(timezone)}};
  // It only reads entries, so a retry policy may send it again.
  options.repeatable = true;
  return detail::held_request(
             auth, "POST",
             service_url(FormEntry::BATCH_URL, {detail::url_segment(form_id, "form ID")}),
             std::move(options))
      .json();
}

// A form's entries by submission date, 250 a page.
class ByDatesSource : public EntrySequence::Source {
public:
  // A given structure is dropped when each page is to bring its own. The test reads `options`
  // before it is moved into options_, which holds only while structure_ is declared before
  // options_.
  ByDatesSource(std::shared_ptr<APIAuthenticator> auth, std::string form_id, FormFields query,
                SharedJson structure, ByDatesOptions options)
      : auth_(std::move(auth)), form_id_(std::move(form_id)), query_(std::move(query)),
        structure_(detail::is_structure_given(structure) && !options.structure_every_page
                       ? std::move(structure)
                       : nullptr),
        options_(std::move(options)) {}

  std::shared_ptr<APIEntry> next() override {
    // A loop, since a page can be empty. With 250 entries in all, the first page is full, so
    // more_pages_ stays true; the second, at offset 250, holds 0 and clears it, and index_ ==
    // count_ == 0 then ends the sequence.
    while (index_ == count_) {
      if (!more_pages_)
        return nullptr;
      fetch_page();
    }
    return reader_->entry(index_++);
  }

private:
  void fetch_page() {
    const bool own_structures = options_.structure_every_page;
    set_field(query_, "offset", static_cast<std::int64_t>(offset_));
    // Asked for with the first page only (and never as "false"), unless with every one.
    if (structure_ && !own_structures)
      std::erase_if(query_, [](const auto& field) { return field.first == "structure"; });
    RequestOptions options;
    options.fields = query_;
    // The page is read straight from the reply's bytes, under the caller's form ID.
    EntriesPage page(detail::held_request(auth_, "GET",
                                          service_url(FormEntry::SEARCH_BY_DATES_URL,
                                                      {detail::url_segment(form_id_, "form ID")}),
                                          options),
                     own_structures ? nullptr : structure_, form_id_);
    const std::size_t count = page.size();
    const std::size_t first = offset_;
    offset_ += count;
    more_pages_ = count == static_cast<std::size_t>(FormEntry::API_RESP_LIMIT);
    // The structure kept here is what makes fetch_page() drop `structure` from the query for later
    // pages. It is taken before the page moves into the reader, so that the entries made there
    // carry it.
    if (!structure_ || own_structures)
      structure_ = page.take_own_structure();
    reader_.emplace(std::move(page), auth_);
    index_ = 0;
    count_ = count;
    ++pages_;
    // Called once for each page read, an empty last one included, and before any of its entries is
    // handed out. For the second page `first` is 250. An exception from the callback ends the
    // sequence like a failed request.
    if (options_.on_page)
      options_.on_page(EntriesPageInfo{pages_, first, count, structure_});
  }

  std::shared_ptr<APIAuthenticator> auth_;
  std::string form_id_;
  FormFields query_;
  SharedJson structure_; // the structure of the last page read
  ByDatesOptions options_;
  std::size_t offset_ = 0;
  std::size_t pages_ = 0;
  bool more_pages_ = true;
  std::optional<PageReader> reader_;
  std::size_t index_ = 0;
  std::size_t count_ = 0;
};

// One batch reply's entries, in its order.
class BatchSource : public EntrySequence::Source {
public:
  BatchSource(std::shared_ptr<APIAuthenticator> auth, std::string form_id, ordered_json reply,
              SharedJson structure)
      : auth_(std::move(auth)), form_id_(std::move(form_id)), reply_(std::move(reply)),
        structure_(std::move(structure)) {}

  std::shared_ptr<APIEntry> next() override {
    // The reply came with the constructor but is read at the first step, so one that is not an
    // entries response throws from the walk and not from fetch_batch(). The flag keeps the
    // moved-from reply_ from being read again.
    if (!started_) {
      started_ = true;
      EntriesPage page(batch_message(std::move(reply_), form_id_), structure_);
      count_ = page.size();
      if (!detail::is_structure_given(structure_))
        structure_ = page.take_own_structure();
      reader_.emplace(std::move(page), auth_);
    }
    return index_ < count_ ? reader_->entry(index_++) : nullptr;
  }

private:
  std::shared_ptr<APIAuthenticator> auth_;
  std::string form_id_;
  ordered_json reply_;
  SharedJson structure_;
  bool started_ = false;
  std::optional<PageReader> reader_;
  std::size_t index_ = 0;
  std::size_t count_ = 0;
};

// The search: a page of results, then one batch per form of the page, then the page's entries
// in the order of the results.
class SearchSource : public EntrySequence::Source {
public:
  SearchSource(std::shared_ptr<APIAuthenticator> auth, std::string form_id, FormFields query)
      : auth_(std::move(auth)), form_id_(std::move(form_id)), query_(std::move(query)) {}

  std::shared_ptr<APIEntry> next() override {
    // The inner loop may use up a whole page without yielding anything, when no result has a
    // reference number; the outer one then goes on to the next page.
    while (true) {
      while (next_result_ < results_.size()) {
        const auto& result = results_[next_result_++];
        const auto* reference = detail::find_given(result, "reference_number");
        if (reference == nullptr)
          continue; // counted in the offset, never yielded
        return entry_for(form_of(result), detail::text_of(*reference, "reference_number"));
      }
      if (!more_pages_)
        return nullptr;
      fetch_page();
    }
  }

private:
  // A form's batch on this page: its entries by reference number.
  struct Batch {
    std::optional<PageReader> reader;
    std::map<std::string, std::size_t> index_of;
  };

  // A form ID given to the search overrides what a result names, so each page then needs a single
  // batch. Grouping and lookup both go through here, which keeps their keys alike.
  std::string form_of(const ordered_json& result) const {
    if (!form_id_.empty())
      return form_id_;
    return detail::text_of(detail::required_member(result, "form_id", "A search result"),
                           "form_id");
  }

  void fetch_page() {
    set_field(query_, "offset", static_cast<std::int64_t>(offset_));
    RequestOptions options;
    options.fields = query_;
    ordered_json page =
        detail::held_request(auth_, "GET", service_url(FormEntry::SEARCH_URL), options).json();
    if (!page.is_array())
      throw TypeError("The search reply is not a JSON array of results");
    offset_ += page.size();
    // A full page may have a successor and a shorter one is the last, so a total that is an exact
    // multiple of the limit costs one more, empty page.
    more_pages_ = page.size() == static_cast<std::size_t>(FormEntry::SEARCH_RESP_LIMIT);
    results_ = std::move(page.get_ref<ordered_json::array_t&>());
    next_result_ = 0;
    // emplace() does not replace an existing key: without the clearing, a form met on the page
    // before would keep its old batch, and entry_for() would miss the new reference numbers.
    batches_.clear();
    for (const auto& [form_id, references] : group_by_form())
      batches_.emplace(form_id, fetch_batch(form_id, references));
  }

  // The page's reference numbers by form, forms in the order first met; a form whose results
  // all lack a reference number still gets its (empty) batch.
  std::vector<std::pair<std::string, std::vector<std::string>>> group_by_form() const {
    // Results a of form 7, b of form 9 and c of form 7 give (7, [a, c]) and (9, [b]), hence two
    // batch requests. A map would sort the forms and lose the order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& result : results_) {
      const std::string form_id = form_of(result);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.first == form_id; });
      if (group == groups.end())
        group = groups.insert(groups.end(), {form_id, {}});
      if (const auto* reference = detail::find_given(result, "reference_number"))
        group->second.push_back(detail::text_of(*reference, "reference_number"));
    }
    return groups;
  }

  Batch fetch_batch(const std::string& form_id, const std::vector<std::string>& references) {
    const SharedJson reply =
        batch_message(batch_reply(auth_, form_id, references, {}, false), form_id);
    // The reply's own field descriptions serve as the form's structure.
    (void)detail::member(*reply, "fields", kReply);
    EntriesPage page(reply);
    Batch batch;
    // size() throws for a reply without `entries`, and it has to come first: operator[] on a const
    // JSON object has undefined behaviour for a missing key.
    const std::size_t count = page.size();
    for (std::size_t i = 0; i < count; ++i) {
      const auto& metadata = detail::member((*reply)["entries"][i], "metadata", "An entry item");
      // When a reference number comes twice in the reply, emplace() keeps the first item.
      batch.index_of.emplace(
          detail::text_of(detail::member(metadata, "reference_number", "An entry's metadata"),
                          "reference_number"),
          i);
    }
    batch.reader.emplace(std::move(page), auth_);
    return batch;
  }

  // at() finds the batch because fetch_page() makes one for each form that form_of() gives on the
  // page. A reference number that the batch reply lacks is an error and not a skipped result; the
  // numbers must match as exact text.
  std::shared_ptr<APIEntry> entry_for(const std::string& form_id, const std::string& reference) {
    auto& batch = batches_.at(form_id);
    const auto found = batch.index_of.find(reference);
    if (found == batch.index_of.end())
      throw std::out_of_range("The batch of form " + form_id + " holds no entry " + reference);
    return batch.reader->entry(found->second);
  }

  std::shared_ptr<APIAuthenticator> auth_;
  std::string form_id_;
  FormFields query_;
  std::size_t offset_ = 0;
  bool more_pages_ = true;
  ordered_json::array_t results_;
  std::size_t next_result_ = 0;
  std::map<std::string, Batch> batches_;
};

void require(const std::shared_ptr<APIAuthenticator>& auth) {
  (void)detail::given_authenticator(auth);
}

// Used by search_by_dates() and entries_by_dates(). The start date is sent even when it is empty
// text, whereas an empty end date or timezone is left out. `structure` and `options` decide the
// query first and are moved into the source afterwards.
EntrySequence by_dates(std::shared_ptr<APIAuthenticator> auth, std::string form_id,
                       const DateArgument& start_date, const std::optional<DateArgument>& end_date,
                       std::string_view timezone, SharedJson structure, ByDatesOptions options) {
  FormFields query;
  query.emplace_back("start_date", get_iso_date(start_date));
  query.emplace_back("limit", std::int64_t{FormEntry::API_RESP_LIMIT});
  if (!detail::is_structure_given(structure) || options.structure_every_page)
    query.emplace_back("structure", "true");
  if (end_date)
    if (auto end = get_iso_date(*end_date); !end.empty())
      query.emplace_back("end_date", std::move(end));
  if (!timezone.empty())
    query.emplace_back("timezone", std::string(timezone));
  return EntrySequence(std::make_unique<ByDatesSource>(std::move(auth), std::move(form_id),
                                                       std::move(query), std::move(structure),
                                                       std::move(options)));
}

} // namespace

// Text is passed on as it is, so an empty end date stays empty and by_dates() can leave it out; a
// DateTime gives only its date.
std::string get_iso_date(const DateArgument& argument) {
  if (const auto* moment = std::get_if<DateTime>(&argument))
    return format_iso_date(moment->date());
  if (const auto* date = std::get_if<std::chrono::year_month_day>(&argument))
    return format_iso_date(*date);
  return std::get<std::string>(argument);
}

// Where a walk over a sequence is: its source, the current entry, and a step past it that is
// taken only when the next entry (or the end) is looked at.
class EntrySequence::Walk {
public:
  explicit Walk(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // Only the first begin() steps onto the first entry, which for a paged search sends the first
  // request; a later begin() stays at the current entry.
  void start() {
    if (!started_) {
      started_ = true;
      step_pending_ = true;
      settle();
    }
  }
  void step() noexcept { step_pending_ = true; }
  const std::shared_ptr<APIEntry>& current() {
    settle();
    return current_;
  }
  bool finished() {
    settle();
    return finished_;
  }

private:
  void settle() {
    if (!step_pending_)
      return;
    // Cleared before the source is asked, so looking again after an error does not repeat the
    // step; finished_ then gives the answer.
    step_pending_ = false;
    if (finished_)
      return;
    try {
      current_ = source_->next();
    } catch (...) {
      finished_ = true; // an error ends the sequence
      current_.reset();
      source_.reset();
      throw;
    }
    if (!current_) {
      finished_ = true;
      source_.reset(); // nothing more to ask for
    }
  }

  std::unique_ptr<Source> source_;
  std::shared_ptr<APIEntry> current_;
  bool started_ = false;
  bool step_pending_ = false;
  bool finished_ = false;
};

// Iterators point to the Walk on the heap, so they stay usable when the sequence is moved into a
// new one, but not once the sequence that owns the Walk is destroyed.
EntrySequence::EntrySequence(std::unique_ptr<Source> source)
    : walk_(std::make_unique<Walk>(std::move(source))) {}
EntrySequence::EntrySequence(EntrySequence&&) noexcept = default;
EntrySequence& EntrySequence::operator=(EntrySequence&&) noexcept = default;
EntrySequence::~EntrySequence() = default;

EntrySequence::Iterator EntrySequence::begin() const {
  if (!walk_)
    return {}; // moved from: nothing to walk
  walk_->start();
  return Iterator(walk_.get());
}

EntrySequence::Iterator::reference EntrySequence::Iterator::operator*() const {
  return walk_->current();
}

EntrySequence::Iterator& EntrySequence::Iterator::operator++() {
  walk_->step();
  return *this;
}

// An iterator without a walk counts as done. Otherwise a pending step is taken here, so this
// question alone can send a request and throw.
bool EntrySequence::Iterator::done() const {
  return walk_ == nullptr || walk_->finished();
}

// Starts at the walk's current entry: after a loop that broke off at the second of three entries,
// the result is the second and third. A finished sequence gives an empty vector, and an error on
// the way discards what was gathered.
std::vector<std::shared_ptr<APIEntry>> EntrySequence::to_vector() {
  std::vector<std::shared_ptr<APIEntry>> entries;
  for (const auto& entry : *this)
    entries.push_back(entry);
  return entries;
}

EntrySequence FormEntry::search(std::shared_ptr<APIAuthenticator> api_authenticator,
                                std::string query, std::string form_id, Tags tags,
                                Tags system_tags) {
  require(api_authenticator);
  FormFields fields{{"query", std::move(query)}, {"limit", std::int64_t{SEARCH_RESP_LIMIT}}};
  if (!form_id.empty())
    fields.emplace_back("form_id", form_id);
  for (const auto& [name, given] : {std::pair{"tags", &tags}, {"system_tags", &system_tags}})
    if (auto text = joined(*given); !text.empty())
      fields.emplace_back(name, std::move(text));
  return EntrySequence(std::make_unique<SearchSource>(std::move(api_authenticator),
                                                      std::move(form_id), std::move(fields)));
}

EntrySequence FormEntry::search_by_dates(std::shared_ptr<APIAuthenticator> api_authenticator,
                                         std::string form_id, const DateArgument& start_date,
                                         const std::optional<DateArgument>& end_date,
                                         const std::string& timezone, SharedJson structure,
                                         ByDatesOptions options) {
  require(api_authenticator);
  return by_dates(std::move(api_authenticator), std::move(form_id), start_date, end_date, timezone,
                  std::move(structure), std::move(options));
}

EntrySequence APIEntry::entries_by_dates(const DateArgument& start_date,
                                         const std::optional<DateArgument>& end_date,
                                         std::string_view timezone) const {
  // Without an authenticator the sequence fails at its first step, as any paging would.
  return by_dates(authenticator(), *form_id(), start_date, end_date, timezone, form_structure(),
                  {});
}

// The request goes out here and not at the first step, so its errors come from this call. The
// arguments are moved into the source only after the request has used them.
EntrySequence FormEntry::fetch_batch(std::shared_ptr<APIAuthenticator> api_authenticator,
                                     std::string form_id,
                                     const std::vector<std::string>& reference_numbers,
                                     const std::string& timezone, SharedJson structure) {
  require(api_authenticator);
  ordered_json reply = batch_reply(api_authenticator, form_id, reference_numbers, timezone,
                                   detail::is_structure_given(structure));
  return EntrySequence(std::make_unique<BatchSource>(
      std::move(api_authenticator), std::move(form_id), std::move(reply), std::move(structure)));
}

// Returns the parsed reply as it came: its `form` is not replaced and no entries are made from it.
ordered_json FormEntry::fetch_batch_raw(const std::shared_ptr<APIAuthenticator>& api_authenticator,
                                        const std::string& form_id,
                                        const std::vector<std::string>& reference_numbers,
                                        const std::string& timezone, const SharedJson& structure) {
  require(api_authenticator);
  return batch_reply(api_authenticator, form_id, reference_numbers, timezone,
                     detail::is_structure_given(structure));
}

} // namespace ravenquill
