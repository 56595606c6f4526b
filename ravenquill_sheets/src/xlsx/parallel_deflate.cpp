/*
 * Compresses chunks on threads of their own and hands the results to the sink in the order they
 * were added. add() queues a future per chunk, and write_oldest() takes the front one, folds its
 * checksum and size into the totals and passes its bytes on. Workspaces and chunk buffers return
 * to pools under spares_mutex_ for reuse.
 */
#include "xlsx/parallel_deflate.hpp"

#include <stdexcept>
#include <thread>

#include <zlib.h>

namespace ravenquill::sheets::detail {

struct ParallelDeflate::Workspace {
  explicit Workspace(int level) {
    // Negative window bits give raw DEFLATE, without zlib's header and checksum.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~Workspace() { deflateEnd(&stream); }
  // A copy would share zlib's internal state and free it twice.
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Compresses `input` as raw DEFLATE data that ends byte-aligned (`flush` Z_SYNC_FLUSH) or
  // closes the stream (Z_FINISH) into `output`'s first `used` bytes.
  void compress(std::string_view input, int flush) {
    // Forgets the previous chunk, so this one refers to no earlier data and can be compressed on
    // its own.
    if (deflateReset(&stream) != Z_OK)
      throw std::runtime_error("compression failed");
    // Leaves room for one deflate() call to take the whole input, with a little extra for the
    // flush marker.
    const auto bound = deflateBound(&stream, input.size()) + 16;
    if (output.size() < bound)
      output.resize(bound);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = deflate(&stream, flush);
    if (result != Z_OK && result != Z_STREAM_END)
      throw std::runtime_error("compression failed");
    used = output.size() - stream.avail_out;
  }

  std::string_view bytes() const { return {output.data(), used}; }

  z_stream stream{};
  std::string output;
  std::size_t used = 0;
};

namespace {

// Chunks compressed at once; more only queue memory, fewer idle a core.
std::size_t max_in_flight() {
  // 8 cores give 9 chunks; an unknown count, reported as 0, gives 3.
  return std::max(2u, std::thread::hardware_concurrency()) + 1;
}

} // namespace

ParallelDeflate::ParallelDeflate(std::function<void(std::string_view)> sink, int level)
    : sink_(std::move(sink)), level_(level),
      crc_(static_cast<std::uint32_t>(::crc32(0, nullptr, 0))) {}

ParallelDeflate::~ParallelDeflate() {
  // Running tasks use this object's pools, so they have to end first. A future whose get() threw
  // is still queued but no longer valid, and must not be waited on.
  for (auto& future : pending_)
    if (future.valid())
      future.wait();
}

std::unique_ptr<ParallelDeflate::Workspace> ParallelDeflate::take_workspace() {
  {
    const std::lock_guard lock(spares_mutex_);
    if (!spare_workspaces_.empty()) {
      auto workspace = std::move(spare_workspaces_.back());
      spare_workspaces_.pop_back();
      return workspace;
    }
  }
  return std::make_unique<Workspace>(level_);
}

std::string ParallelDeflate::spare_chunk() {
  const std::lock_guard lock(spares_mutex_);
  if (spare_chunks_.empty())
    return {};
  auto chunk = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  // Clearing keeps the capacity, which is the point of the pool.
  chunk.clear();
  return chunk;
}

void ParallelDeflate::add(std::string chunk) {
  if (chunk.empty())
    return;
  // Blocks the caller until the oldest chunk is done, which bounds the memory queued.
  if (pending_.size() >= max_in_flight())
    write_oldest();
  pending_.push_back(std::async(std::launch::async, [this, chunk = std::move(chunk)]() mutable {
    auto workspace = take_workspace();
    const auto crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    workspace->compress(chunk, Z_SYNC_FLUSH);
    // Read before the chunk is moved into the pool.
    const auto size = chunk.size();
    {
      const std::lock_guard lock(spares_mutex_);
      spare_chunks_.push_back(std::move(chunk));
    }
    return Compressed{std::move(workspace), static_cast<std::uint32_t>(crc), size};
  }));
}

void ParallelDeflate::write_oldest() {
  auto compressed = pending_.front().get();
  pending_.pop_front();
  // Each chunk's CRC starts from 0; joining two needs the second one's length, and the order
  // matters.
  crc_ = static_cast<std::uint32_t>(
      crc32_combine(crc_, compressed.crc, static_cast<z_off_t>(compressed.size)));
  size_ += compressed.size;
  // The bytes lie in the workspace, so it goes back to the pool only after the sink returns.
  sink_(compressed.workspace->bytes());
  const std::lock_guard lock(spares_mutex_);
  spare_workspaces_.push_back(std::move(compressed.workspace));
}

void ParallelDeflate::finish() {
  while (!pending_.empty())
    write_oldest();
  // An empty final block closes the stream.
  auto workspace = take_workspace();
  workspace->compress({}, Z_FINISH);
  sink_(workspace->bytes());
}

} // namespace ravenquill::sheets::detail
