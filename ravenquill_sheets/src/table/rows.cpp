/*
 * Keeps the cells of all rows end to end in cells_, while ends_ holds the index just past each
 * row's last cell, so rows may differ in length. A row starts where the one before it ended, so
 * both vectors have to change together.
 */
#include "ravenquill_sheets/rows.hpp"

#include <functional>

namespace ravenquill::sheets {

Rows::Rows(std::initializer_list<std::initializer_list<Cell>> rows) {
  for (const auto& row : rows)
    push_back(row);
}

void Rows::push_back(std::span<const Cell> cells) {
  // std::less orders pointers into unrelated arrays too, which the built-in < does not promise.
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
  // Needs at least one row, since size() - 1 would wrap at zero.
  cells_.resize(begin_of(size() - 1));
  ends_.pop_back();
}

void Rows::reserve(std::size_t rows, std::size_t cells_per_row) {
  ends_.reserve(size() + rows);
  // Dividing keeps the product from overflowing; an impossible size skips this reservation.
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
    // The old end is saved before being overwritten: with width 3, ends 2 and 5 become 3 and 6.
    begin = end;
    end = padded.size();
  }
  cells_ = std::move(padded);
}

} // namespace ravenquill::sheets
