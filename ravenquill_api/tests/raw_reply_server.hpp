#pragma once
// A server on loopback whose replies a test writes byte by byte, as it pleases: for replies no
// well-behaved server sends (larger than any limit, or trickling in). It serves one connection at
// a time and tells what each one saw: how much it sent, and whether the client left first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rqtest {

class RawReplyServer {
public:
  // What one connection saw.
  struct Served {
    std::size_t sent = 0;     // bytes written to the client, the reply's head included
    bool client_left = false; // the client closed or reset the connection before the writer ended
  };

  // An accepted connection whose request head has been read.
  class Peer {
  public:
    Peer(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // Writes all of `bytes`; false once the client has gone (or the server is stopping).
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (!wait_for(POLLOUT))
          return false;
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
          continue;
        if (sent <= 0) {
          served_.client_left = true;
          return false;
        }
        served_.sent += static_cast<std::size_t>(sent);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }

    // Waits until the client closes the connection, or `at_most` passes; whether it did.
    bool wait_for_close(std::chrono::milliseconds at_most) {
      const auto until = std::chrono::steady_clock::now() + at_most;
      while (std::chrono::steady_clock::now() < until && !stopping_) {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, 50) <= 0)
          continue;
        char buffer[4096];
        if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
          served_.client_left = true;
          return true;
        }
      }
      return false;
    }

    const Served& served() const { return served_; }

  private:
    // Whether the socket is ready for `events` before the server stops.
    bool wait_for(short events) {
      while (!stopping_) {
        pollfd watched{fd_, events, 0};
        if (::poll(&watched, 1, 50) > 0)
          return true;
      }
      return false;
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    Served served_;
  };

  // Writes the reply to one connection: called on the server's thread, once per connection.
  using Writer = std::function<void(Peer&)>;

  explicit RawReplyServer(Writer writer) : writer_(std::move(writer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
      throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("listening on loopback failed");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  std::string url(std::string_view path = "/reply") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Every connection served so far, once at least `count` have been (waiting up to 30 s).
  std::vector<Served> served(std::size_t count) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(30), [&] { return served_.size() >= count; });
    return served_;
  }

private:
  void serve() {
    while (!stopping_) {
      pollfd watched{listener_, POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0)
        continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      // A small send buffer, so that what the writer has sent is close to what the client took.
      const int buffer_size = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
      Peer peer(fd, stopping_);
      if (read_request_head(fd))
        writer_(peer);
      ::close(fd);
      const std::lock_guard lock(mutex_);
      served_.push_back(peer.served());
      done_.notify_all();
    }
  }

  // Reads up to the blank line that ends a request's head (a GET has nothing after it).
  bool read_request_head(int fd) {
    std::string head;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stopping_ || std::chrono::steady_clock::now() > until)
        return false;
      pollfd watched{fd, POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        return false;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  Writer writer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Served> served_;
  std::thread thread_; // started once the rest is ready, joined before the rest goes
};

} // namespace rqtest
