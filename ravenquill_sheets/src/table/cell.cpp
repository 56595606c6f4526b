/*
 * Packs a spreadsheet value into 16 bytes and turns it back into typed values or display text. A
 * tag byte tells how the payload is to be read: as a number, as days and seconds, as a short text
 * held in place, or as a pointer to a longer text with its length. The constructors set both, and
 * the accessors check the tag before they read the payload. Just the long text owns memory, so
 * copying, moving and releasing turn on that one tag.
 */
#include "ravenquill_sheets/cell.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ravenquill::sheets {
namespace {

// Keeps the last two digits: 7 gives "07" and 123 gives "23".
std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string date_text(const std::chrono::year_month_day& date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

// 3661 seconds give "01:01:01". Hours are not wrapped at 24, so 86400 seconds read "24:00:00".
std::string time_text(std::chrono::seconds time_of_day) {
  const auto seconds = static_cast<unsigned>(time_of_day.count());
  return two_digits(seconds / 3600) + ':' + two_digits(seconds / 60 % 60) + ':' +
         two_digits(seconds % 60);
}

std::string date_time_text(const CellDate& value) {
  switch (value.kind) {
  case CellDate::Kind::date:
    return date_text(value.date);
  case CellDate::Kind::time:
    return time_text(value.time_of_day);
  case CellDate::Kind::date_time:
    break;
  }
  return date_text(value.date) + ' ' + time_text(value.time_of_day);
}

} // namespace

std::string format_number(double number) {
  // Every whole number up to 2^53 is exact in a double; beyond that digits would be invented.
  constexpr double exact_integers = 9007199254740992.0;
  char buffer[32];
  // Going through an integer keeps whole numbers in plain digits: 100000 would otherwise come out
  // as "1e+05". The range check also keeps infinity away from the cast, and NaN fails the first
  // comparison.
  if (std::trunc(number) == number && std::fabs(number) <= exact_integers) {
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number)).ptr;
    return {buffer, end};
  }
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  return {buffer, end};
}

static_assert(sizeof(Cell) == 16);

Cell::Cell(std::string_view text) {
  hold_text(text);
}

// Overwrites the payload without freeing anything, so it may be called only while the cell owns no
// block.
void Cell::hold_text(std::string_view text) {
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) // an empty view may have no data pointer at all
      std::memcpy(payload_, text.data(), text.size());
    tag_ = static_cast<std::uint8_t>(kInlineText + text.size());
    return;
  }
  auto* block = new char[text.size()];
  std::memcpy(block, text.data(), text.size());
  std::memcpy(payload_, &block, sizeof block);
  // The length sits beside the pointer, so that sizing a text never reads its block.
  std::uint64_t length = text.size();
  // Stores the length lowest byte first in the bytes after the pointer: 300 is 0x012C, so 0x2C
  // comes first, then 0x01, then zeros.
  for (std::size_t at = sizeof block; at < kInlineCapacity; ++at, length >>= 8)
    payload_[at] = static_cast<char>(length & 0xFF);
  tag_ = kHeapText;
}

Cell::Cell(double number) noexcept : tag_(kNumber) {
  std::memcpy(payload_, &number, sizeof number);
}

Cell::Cell(const CellDate& value) noexcept {
  // A time has no date to convert, so its day count is 0; other kinds hold days since 1970-01-01,
  // with 1970-01-02 as 1.
  const std::int32_t days =
      value.kind == CellDate::Kind::time
          ? 0
          : static_cast<std::int32_t>(std::chrono::sys_days(value.date).time_since_epoch().count());
  const auto seconds = static_cast<std::int32_t>(value.time_of_day.count());
  std::memcpy(payload_, &days, sizeof days);
  std::memcpy(payload_ + sizeof days, &seconds, sizeof seconds);
  tag_ = value.kind == CellDate::Kind::date        ? kDate
         : value.kind == CellDate::Kind::date_time ? kDateTime
                                                   : kTime;
}

// A long text gets a block of its own, since two cells sharing one would both delete it; other
// payloads are copied byte for byte.
Cell::Cell(const Cell& other) : tag_(other.tag_) {
  if (other.tag_ == kHeapText)
    hold_text(other.text());
  else
    std::memcpy(payload_, other.payload_, sizeof payload_);
}

Cell::Cell(Cell&& other) noexcept : tag_(other.tag_) {
  std::memcpy(payload_, other.payload_, sizeof payload_);
  // The block now belongs to this cell; marking the source missing keeps its destructor from
  // deleting it.
  other.tag_ = kMissing;
}

// The copy is made in a temporary first, so a failed allocation leaves this cell unchanged.
Cell& Cell::operator=(const Cell& other) {
  if (this != &other)
    *this = Cell(other);
  return *this;
}

Cell& Cell::operator=(Cell&& other) noexcept {
  // Without this check, a self-move would release the cell's own text and leave it missing.
  if (this != &other) {
    release();
    std::memcpy(payload_, other.payload_, sizeof payload_);
    tag_ = other.tag_;
    other.tag_ = kMissing;
  }
  return *this;
}

Cell::~Cell() {
  release();
}

void Cell::release() noexcept {
  if (tag_ == kHeapText)
    delete[] heap_block();
  tag_ = kMissing;
}

const char* Cell::heap_block() const noexcept {
  const char* block = nullptr;
  std::memcpy(&block, payload_, sizeof block);
  return block;
}

Cell::Kind Cell::kind() const noexcept {
  switch (tag_) {
  case kMissing:
    return Kind::missing;
  case kNumber:
    return Kind::number;
  case kFalse:
  case kTrue:
    return Kind::boolean;
  case kDate:
  case kDateTime:
  case kTime:
    return Kind::date;
  // Inline texts have a different tag for each length, so they are caught here together with
  // kHeapText.
  default:
    return Kind::text;
  }
}

// The view borrows from the cell: an inline text lies in the cell itself, so its view does not
// outlast a move or a change of the cell. Cells of other kinds give an empty view.
std::string_view Cell::text() const noexcept {
  if (tag_ >= kInlineText)
    return {payload_, static_cast<std::size_t>(tag_ - kInlineText)};
  if (tag_ != kHeapText)
    return {};
  const char* block = heap_block();
  std::uint64_t length = 0;
  // Reads the length back from its highest byte down, the reverse of the loop in hold_text.
  for (std::size_t at = kInlineCapacity; at > sizeof block; --at)
    length = length << 8 | static_cast<unsigned char>(payload_[at - 1]);
  return {block, static_cast<std::size_t>(length)};
}

double Cell::number() const noexcept {
  double number = 0;
  if (tag_ == kNumber)
    std::memcpy(&number, payload_, sizeof number);
  return number;
}

CellDate Cell::date() const noexcept {
  CellDate value;
  if (kind() != Kind::date)
    return value;
  std::int32_t days = 0, seconds = 0;
  std::memcpy(&days, payload_, sizeof days);
  std::memcpy(&seconds, payload_ + sizeof days, sizeof seconds);
  value.kind = tag_ == kDate       ? CellDate::Kind::date
               : tag_ == kDateTime ? CellDate::Kind::date_time
                                   : CellDate::Kind::time;
  if (value.kind != CellDate::Kind::time)
    value.date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  value.time_of_day = std::chrono::seconds(seconds);
  return value;
}

// Kinds are compared first, so a missing cell differs from one with empty text, though text_form
// gives "" for both. A NaN number is unequal even to itself.
bool operator==(const Cell& a, const Cell& b) noexcept {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
  case Cell::Kind::missing:
    return true;
  case Cell::Kind::text:
    return a.text() == b.text();
  case Cell::Kind::number:
    return a.number() == b.number();
  case Cell::Kind::boolean:
    return a.boolean() == b.boolean();
  case Cell::Kind::date:
    return a.date() == b.date();
  }
  return false;
}

std::string text_form(const Cell& cell) {
  switch (cell.kind()) {
  case Cell::Kind::missing:
    break;
  case Cell::Kind::text:
    return std::string(cell.text());
  case Cell::Kind::number:
    return format_number(cell.number());
  case Cell::Kind::boolean:
    return cell.boolean() ? "True" : "False";
  case Cell::Kind::date:
    return date_time_text(cell.date());
  }
  return {};
}

} // namespace ravenquill::sheets
