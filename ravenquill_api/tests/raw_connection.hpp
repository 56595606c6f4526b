#pragma once
// A TCP connection to a server of ours on loopback that sends exactly the bytes it is given and
// reads replies as they come: for tests of what no well-behaved client would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace rqtest {

// A TCP connection to 127.0.0.1 that sends exactly the bytes it is given.
class RawConnection {
public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the peer has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Whether a reply (or the end) has arrived, waiting at most `at_most`.
  bool readable(std::chrono::milliseconds at_most = std::chrono::milliseconds(0)) const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(at_most.count())) > 0;
  }
  // What the peer sends until it closes or `at_most` passes, or a whole reply has arrived.
  std::string receive(std::chrono::milliseconds at_most = std::chrono::seconds(10)) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (std::chrono::steady_clock::now() < until && !whole_reply(received)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!readable(std::max(left, std::chrono::milliseconds(1))))
        break;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0)
        break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }

  // The next whole reply (its head alone with `head_only`, as for a HEAD), keeping what follows
  // it for the next call: for pipelined requests. What has come when the peer closes or `wait`
  // passes, when no whole reply does.
  std::string read_reply(std::chrono::milliseconds wait = std::chrono::seconds(5),
                         bool head_only = false) {
    while (true) {
      if (const auto size = reply_size(pending_, head_only)) {
        std::string reply = pending_.substr(0, *size);
        pending_.erase(0, *size);
        return reply;
      }
      if (!readable(wait))
        return std::exchange(pending_, {});
      char buffer[16384];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0)
        return std::exchange(pending_, {});
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Whether the peer closes the connection within `wait`, whatever it sends before.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!readable(std::max(left, std::chrono::milliseconds(1))))
        continue;
      char buffer[4096];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0)
        return true;
    }
    return false;
  }

private:
  // The length of the whole reply `text` begins with, once it has arrived.
  static std::optional<std::size_t> reply_size(const std::string& text, bool head_only = false) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos)
      return std::nullopt;
    std::size_t length = 0;
    if (const auto at = text.find("Content-Length: ");
        !head_only && at != std::string::npos && at < end)
      length = std::stoul(text.substr(at + 16));
    if (text.size() < end + 4 + length)
      return std::nullopt;
    return end + 4 + length;
  }
  static bool whole_reply(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    const auto length_at = text.find("Content-Length: ");
    return end != std::string::npos && length_at != std::string::npos && length_at < end &&
           reply_size(text).has_value();
  }

  int fd_ = -1;
  std::string pending_; // read beyond the last reply read_reply returned
};

// The status of an HTTP reply's text, or 0.
inline int status_of(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

} // namespace rqtest
