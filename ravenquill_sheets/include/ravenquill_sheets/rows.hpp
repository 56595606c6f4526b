#pragma once
// The rows of a table: every cell in one block of memory, a row a span of it.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "ravenquill_sheets/cell.hpp"
#include "ravenquill_sheets/detail/block_allocator.hpp"

namespace ravenquill::sheets {

// Rows of cells, all kept in one block of memory in order: a sheet's table can hold millions of
// cells, and one block fills far faster than a vector per row. A row is a span of its cells.
class Rows {
public:
  Rows() = default;
  Rows(std::initializer_list<std::initializer_list<Cell>> rows);

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::span<Cell> operator[](std::size_t row) noexcept {
    return {cells_.data() + begin_of(row), length_of(row)};
  }
  std::span<const Cell> operator[](std::size_t row) const noexcept {
    return {cells_.data() + begin_of(row), length_of(row)};
  }

  void push_back(std::initializer_list<Cell> cells) { push_back(std::span<const Cell>(cells)); }
  void push_back(std::span<const Cell> cells);
  // Moves the cells in, leaving `cells` empty.
  void push_back(std::vector<Cell>&& cells);
  void pop_back() noexcept;
  // Room for this many more rows of this many cells each, so that filling moves nothing.
  void reserve(std::size_t rows, std::size_t cells_per_row);
  // Lengthens every shorter row to `width` cells with missing cells.
  void pad_to(std::size_t width);

  template <class Owner, class Row> class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    Iterator() = default;
    Iterator(Owner* rows, std::size_t row) : rows_(rows), row_(row) {}
    Row operator*() const { return (*rows_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) {
      auto before = *this;
      ++row_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.row_ == b.row_; }

  private:
    Owner* rows_ = nullptr;
    std::size_t row_ = 0;
  };
  using iterator = Iterator<Rows, std::span<Cell>>;
  using const_iterator = Iterator<const Rows, std::span<const Cell>>;
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size()}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

  friend bool operator==(const Rows&, const Rows&) = default;

private:
  std::size_t begin_of(std::size_t row) const noexcept { return row == 0 ? 0 : ends_[row - 1]; }
  std::size_t length_of(std::size_t row) const noexcept { return ends_[row] - begin_of(row); }

  std::vector<Cell, detail::BlockAllocator<Cell>> cells_;
  std::vector<std::size_t, detail::BlockAllocator<std::size_t>>
      ends_; // one past each row's last cell
};

} // namespace ravenquill::sheets
