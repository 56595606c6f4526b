#include "ravenquill_sheets/table.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_set>

#include "table/sheet_rows.hpp"

namespace ravenquill::sheets {
namespace {

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string date_text(const std::chrono::year_month_day& date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

std::string time_text(std::chrono::seconds time_of_day) {
  const auto seconds = static_cast<unsigned>(time_of_day.count());
  return two_digits(seconds / 3600) + ':' + two_digits(seconds / 60 % 60) + ':' +
         two_digits(seconds % 60);
}

std::string date_time_text(const DateTime& value) {
  switch (value.kind) {
  case DateTime::Kind::date:
    return date_text(value.date);
  case DateTime::Kind::time:
    return time_text(value.time_of_day);
  case DateTime::Kind::date_time:
    break;
  }
  return date_text(value.date) + ' ' + time_text(value.time_of_day);
}

} // namespace

std::string format_number(double number) {
  // Every whole number up to 2^53 is exact in a double; beyond that digits would be invented.
  constexpr double exact_integers = 9007199254740992.0;
  char buffer[32];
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
  for (std::size_t at = sizeof block; at < kInlineCapacity; ++at, length >>= 8)
    payload_[at] = static_cast<char>(length & 0xFF);
  tag_ = kHeapText;
}

Cell::Cell(double number) noexcept : tag_(kNumber) {
  std::memcpy(payload_, &number, sizeof number);
}

Cell::Cell(const DateTime& value) noexcept {
  const std::int32_t days =
      value.kind == DateTime::Kind::time
          ? 0
          : static_cast<std::int32_t>(std::chrono::sys_days(value.date).time_since_epoch().count());
  const auto seconds = static_cast<std::int32_t>(value.time_of_day.count());
  std::memcpy(payload_, &days, sizeof days);
  std::memcpy(payload_ + sizeof days, &seconds, sizeof seconds);
  tag_ = value.kind == DateTime::Kind::date        ? kDate
         : value.kind == DateTime::Kind::date_time ? kDateTime
                                                   : kTime;
}

Cell::Cell(const Cell& other) : tag_(other.tag_) {
  if (other.tag_ == kHeapText)
    hold_text(other.text());
  else
    std::memcpy(payload_, other.payload_, sizeof payload_);
}

Cell::Cell(Cell&& other) noexcept : tag_(other.tag_) {
  std::memcpy(payload_, other.payload_, sizeof payload_);
  other.tag_ = kMissing;
}

Cell& Cell::operator=(const Cell& other) {
  if (this != &other)
    *this = Cell(other);
  return *this;
}

Cell& Cell::operator=(Cell&& other) noexcept {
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
  default:
    return Kind::text;
  }
}

std::string_view Cell::text() const noexcept {
  if (tag_ >= kInlineText)
    return {payload_, static_cast<std::size_t>(tag_ - kInlineText)};
  if (tag_ != kHeapText)
    return {};
  const char* block = heap_block();
  std::uint64_t length = 0;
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

DateTime Cell::date() const noexcept {
  DateTime value;
  if (kind() != Kind::date)
    return value;
  std::int32_t days = 0, seconds = 0;
  std::memcpy(&days, payload_, sizeof days);
  std::memcpy(&seconds, payload_ + sizeof days, sizeof seconds);
  value.kind = tag_ == kDate       ? DateTime::Kind::date
               : tag_ == kDateTime ? DateTime::Kind::date_time
                                   : DateTime::Kind::time;
  if (value.kind != DateTime::Kind::time)
    value.date = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  value.time_of_day = std::chrono::seconds(seconds);
  return value;
}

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

namespace detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBlockThreshold = std::size_t{1} << 20;

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

} // namespace

void* allocate_block(std::size_t bytes) {
  if (bytes < kBlockThreshold)
    return ::operator new(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
    throw std::bad_alloc();
  const auto size = round_up(bytes, kHugePage);
  // Ask for one huge page more and give back the ends, so that the block starts on a
  // huge-page boundary and every page of it can be a huge one.
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = round_up(start, kHugePage);
  if (aligned > start)
    ::munmap(mapped, aligned - start);
  if (const auto tail = start + size + kHugePage - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail); // NOLINT(performance-no-int-to-ptr)
  auto* block = reinterpret_cast<void*>(aligned); // NOLINT(performance-no-int-to-ptr): mmap'd
  ::madvise(block, size, MADV_HUGEPAGE); // advice: without huge pages the block still works
  return block;
}

void free_block(void* block, std::size_t bytes) noexcept {
  if (bytes < kBlockThreshold)
    ::operator delete(block);
  else
    ::munmap(block, round_up(bytes, kHugePage));
}

} // namespace detail

Rows::Rows(std::initializer_list<std::initializer_list<Cell>> rows) {
  for (const auto& row : rows)
    push_back(row);
}

void Rows::push_back(std::span<const Cell> cells) {
  const std::less<const Cell*> before;
  if (!cells.empty() && !before(cells.data(), cells_.data()) &&
      before(cells.data(), cells_.data() + cells_.size())) {
    // A row of this very table: copy it first, as growing may move it.
    push_back(std::vector<Cell>(cells.begin(), cells.end()));
    return;
  }
  cells_.insert(cells_.end(), cells.begin(), cells.end());
  ends_.push_back(cells_.size());
}

void Rows::push_back(std::vector<Cell>&& cells) {
  cells_.insert(cells_.end(), std::make_move_iterator(cells.begin()),
                std::make_move_iterator(cells.end()));
  cells.clear();
  ends_.push_back(cells_.size());
}

void Rows::pop_back() noexcept {
  cells_.resize(begin_of(size() - 1));
  ends_.pop_back();
}

void Rows::reserve(std::size_t rows, std::size_t cells_per_row) {
  ends_.reserve(size() + rows);
  if (cells_per_row == 0 || rows <= (cells_.max_size() - cells_.size()) / cells_per_row)
    cells_.reserve(cells_.size() + rows * cells_per_row);
}

void Rows::pad_to(std::size_t width) {
  bool all_full = true;
  for (std::size_t row = 0; row < size() && all_full; ++row)
    all_full = length_of(row) >= width;
  if (all_full)
    return;
  decltype(cells_) padded;
  padded.reserve(size() * width);
  std::size_t begin = 0;
  for (auto& end : ends_) {
    padded.insert(padded.end(),
                  std::make_move_iterator(cells_.begin() + static_cast<std::ptrdiff_t>(begin)),
                  std::make_move_iterator(cells_.begin() + static_cast<std::ptrdiff_t>(end)));
    if (end - begin < width)
      padded.resize(padded.size() + width - (end - begin));
    begin = end;
    end = padded.size();
  }
  cells_ = std::move(padded);
}

void fill_missing_cells(Table& table) {
  for (const auto row : table.rows)
    for (auto& cell : row)
      if (cell.is_missing())
        cell = Cell(std::string_view());
}

std::vector<std::string> offered_columns(const Table& table) {
  std::vector<std::string> headers;
  for (const auto& label : table.labels) {
    auto text = text_form(label);
    if (text.find("Unnamed") == std::string::npos)
      headers.push_back(std::move(text));
  }
  return headers;
}

namespace detail {

void TableBuilder::add_row(std::size_t position, std::vector<Cell>& cells) {
  if (position < header_position_)
    return;
  while (!cells.empty() && cells.back().is_missing())
    cells.pop_back();
  if (cells.size() > width_) {
    width_ = cells.size();
  }
  if (position == header_position_) {
    table_.labels = std::move(cells);
    return;
  }
  // Empty rows are kept only between filled ones, so that the output's rows line up with the
  // input's; those after the last filled row are never added.
  if (cells.empty())
    return;
  for (; next_position_ < position; ++next_position_)
    append_row(std::span<const Cell>());
  append_row(std::move(cells));
  next_position_ = position + 1;
}

template <class Cells> void TableBuilder::append_row(Cells&& cells) {
  if ((table_.rows.size() + 1) * width_ > MAX_TABLE_CELLS)
    throw SpreadsheetError("the sheet has more than " + std::to_string(MAX_TABLE_CELLS) +
                           " cells (rows times columns), more than this program reads");
  table_.rows.push_back(std::forward<Cells>(cells));
}

Table TableBuilder::finish() && {
  auto& labels = table_.labels;
  labels.resize(width_);
  std::unordered_set<std::string> taken;
  for (std::size_t column = 0; column < labels.size(); ++column) {
    if (labels[column].is_missing() || (labels[column].is_text() && labels[column].text().empty()))
      labels[column] = "Unnamed: " + std::to_string(column);
    const auto text = text_form(labels[column]);
    if (taken.insert(text).second)
      continue;
    for (std::size_t copy = 1;; ++copy) {
      auto candidate = text + '.' + std::to_string(copy);
      if (taken.insert(candidate).second) {
        labels[column] = candidate;
        break;
      }
    }
  }
  table_.rows.pad_to(width_);
  return std::move(table_);
}

std::optional<DateTime> date_from_serial(double serial, bool date1904, bool time_only_format) {
  using namespace std::chrono;
  // 9999-12-31 is the last day a workbook program shows.
  constexpr double last_serial = 2958466.0;
  if (!std::isfinite(serial) || serial < 0 || serial >= last_serial)
    return std::nullopt;
  const auto total = std::llround(serial * 86400.0);
  const auto days = total / 86400;
  DateTime value;
  value.time_of_day = seconds(total % 86400);
  if (time_only_format && days == 0) {
    value.kind = DateTime::Kind::time;
    return value;
  }
  // The 1900 system counts a 29 February 1900 that never was: serials from 61 on are one day
  // ahead of a plain count from 1899-12-31.
  sys_days base = date1904    ? sys_days(1904y / January / 1)
                  : days < 61 ? sys_days(1899y / December / 31)
                              : sys_days(1899y / December / 30);
  value.date = year_month_day(base + std::chrono::days(days));
  value.kind = value.time_of_day.count() == 0 ? DateTime::Kind::date : DateTime::Kind::date_time;
  return value;
}

namespace {

bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size())
    return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::optional<std::chrono::seconds> parse_time_text(std::string_view text) {
  unsigned h = 0, m = 0, s = 0;
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !read_digits(text, 0, 2, h) ||
      !read_digits(text, 3, 2, m) || !read_digits(text, 6, 2, s) || h > 23 || m > 59 || s > 59)
    return std::nullopt;
  // Fractions of a second are dropped; nothing shown here has them.
  if (text.size() > 8 && text[8] != '.')
    return std::nullopt;
  return std::chrono::seconds(h * 3600 + m * 60 + s);
}

} // namespace

std::optional<DateTime> parse_date_text(std::string_view text) {
  using namespace std::chrono;
  DateTime value;
  if (text.size() >= 8 && text[2] == ':') {
    const auto time = parse_time_text(text);
    if (!time)
      return std::nullopt;
    value.kind = DateTime::Kind::time;
    value.time_of_day = *time;
    return value;
  }
  unsigned y = 0, mo = 0, d = 0;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !read_digits(text, 0, 4, y) ||
      !read_digits(text, 5, 2, mo) || !read_digits(text, 8, 2, d))
    return std::nullopt;
  value.date = year_month_day(year(static_cast<int>(y)), month(mo), day(d));
  if (!value.date.ok())
    return std::nullopt;
  if (text.size() == 10)
    return value;
  if (text[10] != ' ' && text[10] != 'T')
    return std::nullopt;
  const auto time = parse_time_text(text.substr(11));
  if (!time)
    return std::nullopt;
  value.time_of_day = *time;
  value.kind = time->count() == 0 ? DateTime::Kind::date : DateTime::Kind::date_time;
  return value;
}

} // namespace detail
} // namespace ravenquill::sheets
