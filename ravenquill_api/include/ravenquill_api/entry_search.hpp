#pragma once
/// @file
/// Many entries at a time: a search over all of an account's entries, a form's entries by the
/// dates they were submitted, and a batch of one form's entries by reference number. The
/// results are lazy sequences: pages are asked for only as the caller walks them.

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/datetime.hpp"

namespace ravenquill {

/// The date as the service reads it: a date-time's calendar date as it holds it (no change of
/// zone: "2024-03-05T23:30:00+02:00" gives "2024-03-05"), a calendar date as "YYYY-MM-DD", text
/// unchanged.
std::string get_iso_date(const DateArgument& argument);

/// A single-pass sequence of entries, each carrying the authenticator of the call that made the
/// sequence. Walk it once, with range-for or a std::ranges algorithm:
///
///   for (const auto& entry : ravenquill::FormEntry::search(auth, "latest"))
///     std::cout << *entry->reference_number() << "\n";
///
///   for (const auto& entry : ravenquill::FormEntry::search(auth, "latest") | std::views::take(3))
///     ...
///
/// A page is asked for only when the walk needs an entry past the last one of the page before:
/// begin() asks for the first, and stepping past an entry asks for nothing until the next entry
/// (or the end) is looked at, so a walk that stops after an entry makes no further request. An
/// error of a request or of a reply is thrown from the step that needed it and ends the
/// sequence; the entries already yielded stay valid (they are shared with the caller).
///
/// A walk by dates takes ByDatesOptions (declared with FormEntry, whose search_by_dates takes
/// them): to ask for the form's structure with every page, so that a form edited during a long
/// walk cannot shift the values of the pages after the edit, and to hear of each page as it
/// arrives, before its first entry is yielded:
///
///   ravenquill::ByDatesOptions options;
///   options.structure_every_page = true;
///   options.on_page = [](const ravenquill::EntriesPageInfo& page) {
///     std::clog << "page " << page.number << ": " << page.size << " entries\n";
///   };
///   for (const auto& entry : ravenquill::FormEntry::search_by_dates(
///            auth, "signup", "2024-01-01", std::nullopt, {}, nullptr, options))
///     ...
class EntrySequence {
public:
  /// Where the entries come from, page by page.
  class Source {
  public:
    virtual ~Source() = default;
    /// The next entry, or null at the end; asks for pages as it needs them.
    virtual std::shared_ptr<APIEntry> next() = 0;
  };

  class Walk;

  /// An input iterator over the walk: for range-for loops and the standard views.
  class Iterator {
  public:
    ///@{
    /// The types of an input iterator, as the standard library asks of one.
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::shared_ptr<APIEntry>;
    using reference = const std::shared_ptr<APIEntry>&;
    using difference_type = std::ptrdiff_t;
    ///@}

    /// An iterator of no walk: at its end.
    Iterator() = default;
    /// An iterator of `walk`, which outlives it (the sequence owns the walk).
    explicit Iterator(Walk* walk) : walk_(walk) {}

    /// The current entry: the same one however often it is read.
    reference operator*() const;
    ///@{
    /// Goes on to the next entry; may ask for the next page.
    Iterator& operator++();
    void operator++(int) { ++*this; }
    ///@}
    /// Whether the walk is over; may ask for the next page.
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return it.done(); }

  private:
    bool done() const;

    Walk* walk_ = nullptr;
  };

  /// A sequence of the entries `source` gives.
  explicit EntrySequence(std::unique_ptr<Source> source);
  ///@{
  /// Moved, the walk goes with it: iterators taken before stay valid.
  EntrySequence(EntrySequence&&) noexcept;
  EntrySequence& operator=(EntrySequence&&) noexcept;
  ///@}
  ~EntrySequence();

  /// Asks for the first entry (and so the first page) the first time. There is one walk per
  /// sequence: every begin() goes on from where the walk is, also through a const reference,
  /// and moving the sequence keeps its iterators valid.
  Iterator begin() const;
  /// The end of the walk, which the iterator itself tells.
  std::default_sentinel_t end() const noexcept { return {}; }

  /// Every remaining entry, in order.
  std::vector<std::shared_ptr<APIEntry>> to_vector();

private:
  std::unique_ptr<Walk> walk_;
};

} // namespace ravenquill
