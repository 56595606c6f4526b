/*
 * Compresses chunks on several threads and hands the results to the sink in the order the chunks
 * were added. add() starts one task per non-empty chunk and queues its future; write_oldest()
 * takes from the front, so the order holds whichever task ends first, and folds that chunk's CRC
 * and size into the running totals. finish() drains the queue and must be the last call, since it
 * ends the stream.
 */
#include "parallel_deflate.hpp"

#include <stdexcept>
#include <thread>

#include <zlib.h>

namespace ravenquill::prefill::detail {
namespace {

// Compresses one chunk as raw DEFLATE data that ends byte-aligned and is not final.
std::string deflate_chunk(std::string_view input, int level, int flush) {
  z_stream stream{};
  // Negative window bits give raw data with no header or checksum, so the CRC is computed apart
  // from it.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string output(deflateBound(&stream, input.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int result = deflate(&stream, flush);
  output.resize(output.size() - stream.avail_out);
  deflateEnd(&stream);
  if (result != Z_OK && result != Z_STREAM_END)
    throw std::runtime_error("compression failed");
  return output;
}

// Chunks compressed at once; more only queue memory, fewer idle a core.
std::size_t max_in_flight() {
  // hardware_concurrency() may return 0 when unknown: that gives 3, while 8 threads give 9.
  return std::max(2u, std::thread::hardware_concurrency()) + 1;
}

} // namespace

ParallelDeflate::ParallelDeflate(std::function<void(std::string_view)> sink, int level)
    : sink_(std::move(sink)), level_(level),
      crc_(static_cast<std::uint32_t>(::crc32(0, nullptr, 0))) {}

ParallelDeflate::~ParallelDeflate() {
  for (auto& future : pending_)
    if (future.valid())
      future.wait();
}

void ParallelDeflate::add(std::string chunk) {
  if (chunk.empty())
    return;
  if (pending_.size() >= max_in_flight())
    write_oldest();
  pending_.push_back(std::async(std::launch::async, [chunk = std::move(chunk), level = level_] {
    const auto crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    return Compressed{deflate_chunk(chunk, level, Z_SYNC_FLUSH), static_cast<std::uint32_t>(crc),
                      chunk.size()};
  }));
}

void ParallelDeflate::write_oldest() {
  // A worker's exception comes out here, before the pop, and leaves a spent future in front; hence
  // the destructor's valid() test.
  auto compressed = pending_.front().get();
  pending_.pop_front();
  crc_ = static_cast<std::uint32_t>(
      crc32_combine(crc_, compressed.crc, static_cast<z_off_t>(compressed.size)));
  size_ += compressed.size;
  sink_(compressed.bytes);
}

void ParallelDeflate::finish() {
  while (!pending_.empty())
    write_oldest();
  // An empty final block closes the stream.
  sink_(deflate_chunk({}, level_, Z_FINISH));
}

} // namespace ravenquill::prefill::detail
