// A file written whole, for formats written in plain bytes: buffered writes to the temporary
// file's own descriptor.

#include "ravenquill_sheets/replaced_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "output/output_error.hpp"
#include "output/unfinished_file.hpp"
#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets {

// Pieces given to write collect in `buffer` up to 64 KiB and pass from there to the temporary
// file's descriptor; commit empties the buffer, flushes the file and renames it over the target.
// `committed` and `failed` are both final: once either is set, write and commit throw
// std::logic_error.
struct ReplacedOutput::State {
  static constexpr std::size_t kBlock = std::size_t{64} << 10;

  std::filesystem::path target;
  detail::UnfinishedFile file;
  std::string buffer;
  std::uint64_t size = 0;
  bool committed = false;
  bool failed = false;

  void write_buffer() {
    write_all(buffer);
    buffer.clear();
  }

  void write_all(std::string_view rest) {
    while (!rest.empty()) {
      const auto written = ::write(file.fd(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR)
        continue;
      if (written < 0)
        fail(std::error_code(errno, std::generic_category()));
      // The system may take fewer bytes than asked, so only those taken are dropped and the loop
      // goes on with the rest.
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The temporary file goes before the exception leaves, so a failed output leaves the target as
  // it was.
  [[noreturn]] void fail(std::error_code error) {
    failed = true;
    file.discard();
    throw detail::output_error(target, error);
  }
};

ReplacedOutput::ReplacedOutput(const std::filesystem::path& target)
    : state_(std::make_unique<State>()) {
  state_->target = target;
  std::error_code error;
  state_->file = detail::UnfinishedFile::create_beside(target, error);
  if (error)
    throw detail::output_error(target, error);
  state_->buffer.reserve(State::kBlock);
}

ReplacedOutput::ReplacedOutput(ReplacedOutput&&) noexcept = default;
ReplacedOutput& ReplacedOutput::operator=(ReplacedOutput&&) noexcept = default;
// Destroying an uncommitted output destroys its UnfinishedFile, which removes the temporary file.
ReplacedOutput::~ReplacedOutput() = default;

const std::filesystem::path& ReplacedOutput::target() const noexcept {
  return state_->target;
}

void ReplacedOutput::write(std::string_view bytes) {
  auto& state = *state_;
  if (state.committed || state.failed)
    throw std::logic_error(detail::output_message(
        state.target, state.committed ? "written already" : "an earlier write failed"));
  // Counts bytes as they are accepted, so size() includes those still in the buffer.
  state.size += bytes.size();
  // With 60 KiB held, a 10 KiB piece first sends the 60 out and is then held alone; a sum of
  // exactly 64 KiB still fits.
  if (state.buffer.size() + bytes.size() > State::kBlock)
    state.write_buffer();
  // The buffer is empty whenever this branch is taken, so writing past it keeps the bytes in
  // order.
  if (bytes.size() >= State::kBlock) {
    state.write_all(bytes);
  } else {
    state.buffer.append(bytes);
  }
}

void ReplacedOutput::commit() {
  auto& state = *state_;
  if (state.committed || state.failed)
    throw std::logic_error(detail::output_message(
        state.target, state.committed ? "written already" : "an earlier write failed"));
  // The order matters: the rename must come last, when all the bytes are on the disk, or the
  // target could be replaced by a partial file.
  state.write_buffer();
  if (const auto error = state.file.flush())
    state.fail(error);
  if (const auto error = state.file.move_over(state.target))
    state.fail(error);
  state.committed = true;
}

bool ReplacedOutput::committed() const noexcept {
  return state_->committed;
}

std::uint64_t ReplacedOutput::size() const noexcept {
  return state_->size;
}

} // namespace ravenquill::sheets
