#pragma once
/// @file
/// Byte streams a caller hands to an operation. An operation that reads one reads it whole and
/// closes it when it ends; one that writes one writes the whole reply once it has arrived, in one
/// write, then closes it, and leaves it untouched when the request fails.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ravenquill {

/// Where an attachment's bytes come from or go to: a file, memory, or a stream of the caller's.
class IOStream {
public:
  virtual ~IOStream() = default;

  /// Everything from here to the end.
  virtual std::string read_all() = 0;
  /// Adds `bytes` at the end.
  virtual void write(std::string_view bytes) = 0;
  /// Ends the stream; closing twice does nothing more.
  virtual void close() = 0;
  /// Whether close() has been called.
  virtual bool closed() const = 0;
};

/// Writes a reply's whole body in one write, then closes the stream, also when the write fails.
void write_and_close(IOStream& stream, std::string_view bytes);

/// Reads the stream whole and closes it, also when the read fails.
std::string read_and_close(IOStream& stream);

/// Bytes in memory: what is written is kept in content().
class MemoryStream : public IOStream {
public:
  /// A stream whose reads give `content`.
  explicit MemoryStream(std::string content = {}) : content_(std::move(content)) {}

  /// What is left of the content after earlier reads.
  std::string read_all() override;
  /// Appends to the content.
  void write(std::string_view bytes) override;
  /// Marks the stream closed; the content stays.
  void close() override { closed_ = true; }
  /// Whether close() has been called.
  bool closed() const override { return closed_; }

  /// Everything it holds: what it was made with and what was written.
  const std::string& content() const noexcept { return content_; }

private:
  std::string content_;
  std::size_t read_ = 0;
  bool closed_ = false;
};

/// A file. For writing, the bytes go to a hidden temporary file beside the target, which
/// replaces the target only when the stream is closed after writes that all succeeded: a failed
/// download never leaves a partial file where a complete one was promised, nor harms the file
/// that was there. A stream dropped without close() leaves the target as it was.
class FileStream : public IOStream {
public:
  ///@{
  /// Throws std::runtime_error naming the file when it cannot be opened.
  static std::unique_ptr<FileStream> open_for_reading(const std::filesystem::path& path);
  static std::unique_ptr<FileStream> open_for_writing(const std::filesystem::path& target);
  ///@}

  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  /// std::logic_error, at once and with the stream left open, for a stream open for writing.
  std::string read_all() override;
  /// Throws std::runtime_error when the bytes cannot all be written; the target stays as it was.
  void write(std::string_view bytes) override;
  /// For writing: flushes and moves the complete file over the target (std::runtime_error when
  /// that fails). After a failed write, or with nothing written at all (not even an empty
  /// write), the file is discarded and the target stays as it was.
  void close() override;
  /// Whether close() has been called (or the stream given up).
  bool closed() const override { return fd_ < 0; }

  /// The file read, or the target written.
  const std::filesystem::path& path() const noexcept { return target_; }

private:
  FileStream(int fd, std::filesystem::path target, std::filesystem::path temporary);

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temporary_; ///< empty when reading
  bool failed_ = false;
  bool written_ = false; ///< a write() completed: the file is the one promised
};

} // namespace ravenquill
