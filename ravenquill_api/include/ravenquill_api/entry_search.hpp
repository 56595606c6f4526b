#pragma once
// Many entries at a time: a search over all of an account's entries, a form's entries by the
// dates they were submitted, and a batch of one form's entries by reference number. The
// results are lazy sequences: pages are asked for only as the caller walks them.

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

// The date as the service reads it: a date-time's calendar date as it holds it (no change of
// zone: "2024-03-05T23:30:00+02:00" gives "2024-03-05"), a calendar date as "YYYY-MM-DD", text
// unchanged.
std::string get_iso_date(const DateArgument& a_date);

// A single-pass sequence of entries, each carrying the authenticator of the call that made the
// sequence. Walk it once with range-for:
//
//   for (auto entry : ravenquill::FormEntry::search(auth, "latest"))
//     std::cout << *entry->reference_number() << "\n";
//
// A page is asked for only when the walk goes past the last entry of the one before (begin()
// asks for the first). An error of a request or of a reply is thrown from begin() or ++ and
// ends the sequence; the entries already yielded stay valid. A sequence left part-way makes no
// further request.
class EntrySequence {
public:
  // Where the entries come from, page by page.
  class Source {
  public:
    virtual ~Source() = default;
    // The next entry, or null at the end; asks for pages as it needs them.
    virtual std::unique_ptr<APIEntry> next() = 0;
  };

  class Iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::unique_ptr<APIEntry>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(EntrySequence* sequence) : sequence_(sequence) {}

    // Hands over the current entry (once: a second read gives null).
    std::unique_ptr<APIEntry> operator*() const { return std::move(sequence_->current_); }
    Iterator& operator++() {
      sequence_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept {
      return it.done();
    }

  private:
    bool done() const noexcept { return sequence_ == nullptr || sequence_->finished_; }

    EntrySequence* sequence_ = nullptr;
  };

  explicit EntrySequence(std::unique_ptr<Source> source);
  EntrySequence(EntrySequence&&) noexcept;
  EntrySequence& operator=(EntrySequence&&) noexcept;
  ~EntrySequence();

  // Asks for the first entry (and so the first page) the first time.
  Iterator begin();
  std::default_sentinel_t end() const noexcept { return {}; }

  // Every remaining entry, in order.
  std::vector<std::unique_ptr<APIEntry>> to_vector();

private:
  void advance();

  std::unique_ptr<Source> source_;
  std::unique_ptr<APIEntry> current_;
  bool started_ = false;
  bool finished_ = false;
};

} // namespace ravenquill
