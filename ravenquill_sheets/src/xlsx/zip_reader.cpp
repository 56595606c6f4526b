#include "xlsx/zip_reader.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <minizip/unzip.h>

#include "ravenquill_sheets/spreadsheet.hpp"

namespace ravenquill::sheets::detail {
namespace {

// No part of a real workbook comes near this once inflated; a zip bomb does.
constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 30;
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;

// Inflates the open part of a zip archive on a helper thread, a few chunks ahead of the reader,
// so that on two cores inflating and scanning overlap (inflating is a third of a sheet's time).
// The archive must not be touched otherwise until this is destroyed.
class InflatingPipeline {
public:
  explicit InflatingPipeline(void* zip)
      : worker_([this, zip](const std::stop_token& stop) { inflate(stop, zip); }) {}

  // The next inflated bytes, valid until the next call; empty at the end of the part.
  // A negative result is minizip's error code.
  std::pair<std::string_view, int> next() {
    std::unique_lock lock(mutex_);
    if (in_use_) {
      free_.push_back(*in_use_);
      in_use_.reset();
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty(); });
    const auto [index, result] = filled_.front();
    filled_.pop_front();
    changed_.notify_all();
    if (result <= 0)
      return {{}, result};
    in_use_ = index;
    return {std::string_view(buffers_[index].data(), static_cast<std::size_t>(result)), result};
  }

private:
  void inflate(const std::stop_token& stop, void* zip) {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return !free_.empty(); }))
          return;
        index = free_.back();
        free_.pop_back();
      }
      const int result =
          unzReadCurrentFile(zip, buffers_[index].data(), static_cast<unsigned>(kChunkBytes));
      {
        std::lock_guard lock(mutex_);
        filled_.emplace_back(index, result);
      }
      changed_.notify_all();
      if (result <= 0)
        return;
    }
  }

  static constexpr std::size_t kBuffers = 4;
  std::array<std::string, kBuffers> buffers_{
      std::string(kChunkBytes, '\0'), std::string(kChunkBytes, '\0'),
      std::string(kChunkBytes, '\0'), std::string(kChunkBytes, '\0')};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::size_t> free_{0, 1, 2, 3};
  std::deque<std::pair<std::size_t, int>> filled_; // buffer and unzReadCurrentFile's result
  std::optional<std::size_t> in_use_;              // the buffer the reader holds
  std::jthread worker_;                            // last: starts once the rest exists
};

} // namespace

ZipReader::ZipReader(const std::filesystem::path& path) : zip_(unzOpen64(path.c_str())) {
  if (!zip_)
    throw SpreadsheetError("not a readable XLSX workbook (the zip archive is damaged, "
                           "truncated or of another kind)");
}

bool ZipReader::contains(const std::string& name) const {
  return unzLocateFile(zip_.get(), name.c_str(), 2) == UNZ_OK;
}

void ZipReader::Closer::operator()(void* zip) const {
  unzClose(zip);
}

void ZipReader::parse(const std::string& name, XmlHandler& handler) const {
  if (unzLocateFile(zip_.get(), name.c_str(), 2) != UNZ_OK)
    throw SpreadsheetError("the workbook has no part " + name);
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip_.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    throw SpreadsheetError("the workbook's part " + name + " is damaged");
  if (info.flag & 1)
    throw SpreadsheetError("the workbook is encrypted");
  if (info.uncompressed_size > kMaxPartBytes)
    throw SpreadsheetError("the workbook's part " + name + " inflates to more than " +
                           std::to_string(kMaxPartBytes >> 20) + " MiB");
  if (unzOpenCurrentFile(zip_.get()) != UNZ_OK)
    throw SpreadsheetError("the workbook's part " + name + " cannot be opened");
  struct CurrentFileCloser {
    void* zip;
    bool open = true;
    ~CurrentFileCloser() {
      if (open)
        unzCloseCurrentFile(zip);
    }
  } closer{zip_.get()};

  XmlScanner scanner(handler);
  std::uint64_t inflated = 0;
  try {
    // A small part is inflated in one go; a helper thread would cost more than it saves.
    std::optional<InflatingPipeline> pipeline;
    std::string buffer;
    if (info.uncompressed_size > kChunkBytes)
      pipeline.emplace(zip_.get());
    else
      buffer.resize(static_cast<std::size_t>(info.uncompressed_size) + 1);
    const auto next_chunk = [&]() -> std::pair<std::string_view, int> {
      if (pipeline)
        return pipeline->next();
      const int result =
          unzReadCurrentFile(zip_.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
      return {std::string_view(buffer.data(), result > 0 ? static_cast<std::size_t>(result) : 0),
              result};
    };
    for (;;) {
      const auto [chunk, result] = next_chunk();
      if (result < 0)
        throw SpreadsheetError("the workbook's part " + name + " is damaged (inflating failed)");
      inflated += chunk.size();
      if (inflated > kMaxPartBytes)
        throw SpreadsheetError("the workbook's part " + name + " inflates to more than " +
                               std::to_string(kMaxPartBytes >> 20) + " MiB");
      if (chunk.empty())
        break;
      scanner.feed(chunk);
      if (handler.done)
        return;
    }
    scanner.finish();
  } catch (const XmlError& error) {
    throw SpreadsheetError("the workbook's part " + name + " is not well-formed XML (" +
                           error.what() + ")");
  }
  if (handler.done)
    return;
  closer.open = false;
  if (unzCloseCurrentFile(zip_.get()) != UNZ_OK)
    throw SpreadsheetError("the workbook's part " + name + " is damaged (checksum mismatch)");
}

} // namespace ravenquill::sheets::detail
