/*
 * Opens a TCP connection to the local machine and lets a test write any bytes it likes and watch
 * what comes back. send writes the bytes unchanged; read_reply cuts one reply at a time out of a
 * buffer and keeps the surplus for its next call. read_for and closed_within take from the socket
 * directly, so they do not see what read_reply has already buffered. status_of reads the code from
 * a reply's first line.
 */
#pragma once
// A client that speaks HTTP byte by byte, for tests that send what no well-behaved client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace rqtest {

class RawClient {
public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0)
      throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed by hand here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
    // Small writes go out at once instead of being held back to be joined with later ones. A
    // failure is ignored because the connection works without the option.
    const int yes = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~RawClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection return an error; SIGPIPE would end the
      // test process. A partial write is continued by the loop.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What arrives until the server closes the connection or `quiet` passes with nothing new.
  std::string read_for(std::chrono::milliseconds quiet) {
    std::string received;
    while (const auto more = read_some(quiet))
      received += *more;
    return received;
  }

  // One reply: its head, and as many body bytes as its Content-Length says (none for HEAD).
  std::string read_reply(std::chrono::milliseconds wait = std::chrono::seconds(5),
                         bool head_only = false) {
    while (true) {
      // The buffer is searched before the socket is read, so a reply that arrived together with
      // the previous one is returned without waiting.
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buffer_.find("Content-Length: ");
        // A match after the blank line belongs to the body and is ignored; 16 is the length of the
        // searched text.
        if (!head_only && at != std::string::npos && at < end)
          length = std::stoul(buffer_.substr(at + 16));
        // With the blank line found at 40 and a length of 5, the reply is 40 + 4 + 5 = 49 bytes.
        if (buffer_.size() >= end + 4 + length) {
          std::string reply = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, reply.size());
          return reply;
        }
      }
      const auto more = read_some(wait);
      // On silence or a close the caller gets the incomplete bytes, possibly none, and the buffer
      // is left empty.
      if (!more)
        return std::exchange(buffer_, {});
      buffer_ += *more;
    }
  }

  // Whether the server closes the connection within `wait`, whatever it sends before.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      // The wait is at least 1 ms, since a negative timeout would make poll wait without end. A
      // timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
        continue;
      char chunk[4096];
      // Zero is an orderly close and a negative result a failed connection, such as a reset; both
      // count as closed.
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0)
        return true;
    }
    return false;
  }

  int fd() const { return fd_; }

private:
  // A timeout, a close and an error all give nullopt, so callers cannot tell them apart.
  std::optional<std::string> read_some(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
      return std::nullopt;
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0)
      return std::nullopt;
    return std::string(chunk, static_cast<std::size_t>(got));
  }

  int fd_;
  std::string buffer_;
};

// In "HTTP/1.1 404 Not Found" the code is characters 9 to 11, hence the minimum of 12. Text too
// short or with another beginning gives 0.
inline int status_of(std::string_view reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1."))
    return 0;
  return std::stoi(std::string(reply.substr(9, 3)));
}

} // namespace rqtest
