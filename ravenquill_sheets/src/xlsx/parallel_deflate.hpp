#pragma once
// Raw DEFLATE of a long byte stream on several cores: the stream is cut into chunks that are
// compressed independently, each ending on a byte boundary with a sync flush, so that their
// concatenation (closed by an empty final block) is one valid DEFLATE stream.

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ravenquill::sheets::detail {

class ParallelDeflate {
public:
  // `sink` receives the compressed bytes in order.
  explicit ParallelDeflate(std::function<void(std::string_view)> sink, int level = 1);
  ~ParallelDeflate();
  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;

  // Takes the next chunk of the stream; compression starts at once on another thread.
  void add(std::string chunk);
  // An empty string with the room of an earlier chunk, for the next one: a megabyte of fresh
  // memory per chunk would cost more page faults than the compression saves.
  std::string spare_chunk();
  // Ends the stream. Afterwards crc32() and size() describe the uncompressed bytes.
  void finish();

  std::uint32_t crc32() const { return crc_; }
  std::uint64_t size() const { return size_; }

private:
  // A compressor's state and output buffer, reset and reused from chunk to chunk.
  struct Workspace;
  struct Compressed {
    std::unique_ptr<Workspace> workspace; // holds the bytes
    std::uint32_t crc;
    std::size_t size;
  };
  void write_oldest();
  std::unique_ptr<Workspace> take_workspace();

  std::function<void(std::string_view)> sink_;
  int level_;
  std::mutex spares_mutex_; // guards the two pools below, which compressing threads refill
  std::vector<std::unique_ptr<Workspace>> spare_workspaces_;
  std::vector<std::string> spare_chunks_;
  std::deque<std::future<Compressed>> pending_;
  std::uint32_t crc_;
  std::uint64_t size_ = 0;
};

} // namespace ravenquill::sheets::detail
