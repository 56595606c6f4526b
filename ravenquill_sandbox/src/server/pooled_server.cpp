#include "server/pooled_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ravenquill::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{50};

// How long a worker waits for the next request on the connection it has just served.
constexpr std::chrono::milliseconds kNextRequestWait{2};

// The longest a refused request's client is read after its reply.
constexpr std::chrono::milliseconds kLinger{1000};

thread_local bool close_after_reply_flag = false;
thread_local bool close_without_reply_flag = false;

// Runs each task on the thread that hands it over: the listener, whose task only passes the
// new connection on to the watcher.
class InlineQueue final : public httplib::TaskQueue {
public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

} // namespace

// One accepted socket and the bytes read from it that httplib has not taken yet.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  // Neither result is of use: the client may have gone already, and the descriptor is freed
  // whatever close() says.
  ~Connection() {
    (void)::shutdown(fd, SHUT_RDWR);
    (void)::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::array<char, std::size_t{16} * 1024> buffer{};
  std::size_t start = 0;
  std::size_t end = 0;
  Clock::time_point idle_until{};

  bool has_buffered() const { return start < end; }
};

namespace {

// The connection as httplib reads and writes it for one request: every wait is bounded, by the
// header deadline until the headers are in, and ends early when the server stops.
class ConnectionStream final : public httplib::Stream {
public:
  ConnectionStream(Connection& connection, const std::atomic<bool>& stopping,
                   const ConnectionLimits& limits)
      : connection_(connection), stopping_(stopping), limits_(limits),
        headers_due_(Clock::now() + limits.headers) {}

  void headers_read() { headers_due_.reset(); }

  bool is_readable() const override {
    return connection_.has_buffered() || wait_for(POLLIN, next_deadline());
  }
  bool is_writable() const override { return wait_for(POLLOUT, Clock::now() + limits_.read_write); }

  ssize_t read(char* ptr, size_t size) override {
    if (!connection_.has_buffered() && !fill())
      return -1;
    const std::size_t taken = std::min(size, connection_.end - connection_.start);
    std::memcpy(ptr, connection_.buffer.data() + connection_.start, taken);
    connection_.start += taken;
    return static_cast<ssize_t>(taken);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A failed write ends the request, and the connection with it, before a byte is sent.
    if (close_without_reply_flag)
      return -1;
    const auto deadline = Clock::now() + limits_.read_write;
    for (;;) {
      const ssize_t sent = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
      if (sent >= 0)
        return sent;
      if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          !wait_for(POLLOUT, deadline))
        return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return connection_.fd; }

private:
  Clock::time_point next_deadline() const {
    return headers_due_ ? *headers_due_ : Clock::now() + limits_.read_write;
  }

  // Reads what the socket has into the empty buffer; false at the end of the stream, on an
  // error, when the deadline passes or the server stops.
  bool fill() {
    const auto deadline = next_deadline();
    for (;;) {
      const ssize_t got =
          ::recv(connection_.fd, connection_.buffer.data(), connection_.buffer.size(), 0);
      if (got > 0) {
        connection_.start = 0;
        connection_.end = static_cast<std::size_t>(got);
        return true;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          !wait_for(POLLIN, deadline))
        return false;
    }
  }

  bool wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      if (stopping_.load())
        return false;
      const int left = milliseconds_until(deadline);
      pollfd watched{connection_.fd, events, 0};
      const int ready = ::poll(&watched, 1, std::min(left, static_cast<int>(kStopCheck.count())));
      if (ready > 0)
        return true;
      if (ready < 0 && errno != EINTR)
        return false;
      if (ready == 0 && left == 0)
        return false;
    }
  }

  template <class Lookup> void address_of(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (lookup(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      if (::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr)
        ip = text.data();
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      if (::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr)
        ip = text.data();
      port = ntohs(v6.sin6_port);
    }
  }

  Connection& connection_;
  const std::atomic<bool>& stopping_;
  const ConnectionLimits& limits_;
  std::optional<Clock::time_point> headers_due_;
};

// After a reply to a request whose body was refused unread: says that nothing more is read, then
// drains what the client still sends for a moment, so that the reply reaches it rather than a
// reset for the unread bytes.
void linger(const Connection& connection) {
  if (::shutdown(connection.fd, SHUT_WR) != 0)
    return;
  const auto until = Clock::now() + kLinger;
  std::array<char, std::size_t{16} * 1024> discarded{};
  while (Clock::now() < until) {
    pollfd watched{connection.fd, POLLIN, 0};
    if (::poll(&watched, 1, milliseconds_until(until)) <= 0)
      return;
    if (::recv(connection.fd, discarded.data(), discarded.size(), 0) <= 0)
      return;
  }
}

} // namespace

PooledServer::PooledServer(ConnectionLimits limits) : limits_(limits) {
  wake_fd_ = ravenquill::detail::FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_)
    throw std::runtime_error("cannot create an eventfd: " +
                             std::error_code(errno, std::system_category()).message());
  // httplib owns and deletes the queue it is handed.
  new_task_queue = [] { return new InlineQueue(); };
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count()));
  for (std::size_t i = 0; i < limits_.workers; ++i)
    workers_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch_idle(); });
}

PooledServer::~PooledServer() {
  stop();
  stop_connections();
}

void PooledServer::close_after_reply() {
  close_after_reply_flag = true;
}

void PooledServer::close_without_reply() {
  close_without_reply_flag = true;
}

void PooledServer::stop_connections() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_)
      return;
    stopped_ = true;
    stopping_ = true;
  }
  ready_changed_.notify_all();
  wake_watcher();
  if (watcher_.joinable())
    watcher_.join();
  for (auto& worker : workers_)
    if (worker.joinable())
      worker.join();
  const std::lock_guard lock(mutex_);
  idle_.clear();
  ready_.clear();
}

bool PooledServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_unique<Connection>(sock);
  const int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
    return false; // the connection closes as it goes
  int yes = 1;
  if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0)
    return false;
  connection->idle_until = Clock::now() + limits_.idle;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_)
      return false;
    idle_.push_back(std::move(connection));
  }
  wake_watcher();
  return true;
}

void PooledServer::wake_watcher() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the watcher, so a failed write loses nothing.
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void PooledServer::watch_idle() {
  std::vector<pollfd> watched;
  for (;;) {
    Clock::time_point next = Clock::now() + limits_.idle;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_)
        return;
      watched.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
      for (const auto& connection : idle_) {
        watched.push_back(pollfd{connection->fd, POLLIN, 0});
        next = std::min(next, connection->idle_until);
      }
    }
    const int ready = ::poll(watched.data(), watched.size(), milliseconds_until(next) + 1);
    if (ready < 0 && errno != EINTR)
      std::this_thread::sleep_for(kStopCheck); // out of memory for a moment: try again
    if (watched[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wake_fd_.get(), &count, sizeof count);
    }
    bool handed_over = false;
    {
      const std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // Only this thread takes connections out of idle_, and others append to it: the first
      // ones are still those polled, in the same order.
      std::vector<std::unique_ptr<Connection>> still_idle;
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        auto& connection = idle_[i];
        const bool polled = i + 1 < watched.size();
        if (polled && watched[i + 1].revents != 0) {
          ready_.push_back(std::move(connection));
          handed_over = true;
        } else if (!polled || connection->idle_until > now) {
          still_idle.push_back(std::move(connection));
        } // else: idle too long, closed as it goes
      }
      idle_ = std::move(still_idle);
    }
    if (handed_over)
      ready_changed_.notify_all();
  }
}

void PooledServer::work() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock lock(mutex_);
      ready_changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_)
        return;
      connection = std::move(ready_.front());
      ready_.pop_front();
    }
    serve(std::move(connection));
  }
}

void PooledServer::serve(std::unique_ptr<Connection> connection) {
  for (;;) {
    bool closed = false;
    bool answered = false;
    {
      ConnectionStream stream(*connection, stopping_, limits_);
      close_after_reply_flag = false;
      close_without_reply_flag = false;
      answered =
          process_request(stream, false, closed, [&](httplib::Request&) { stream.headers_read(); });
    }
    if (close_without_reply_flag)
      return; // closed as it goes, nothing written
    if (close_after_reply_flag)
      linger(*connection);
    if (!answered || closed || close_after_reply_flag || stopping_)
      return; // closed as it goes
    // A client on a keep-alive connection usually sends its next request at once: it is served
    // here rather than through the watcher, which would cost a hand-over each time.
    if (connection->has_buffered())
      continue;
    pollfd watched{connection->fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(kNextRequestWait.count())) > 0)
      continue;
    break;
  }
  connection->idle_until = Clock::now() + limits_.idle;
  const std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  idle_.push_back(std::move(connection));
  wake_watcher();
}

} // namespace ravenquill::sandbox
