#pragma once
// One HTTP/1.1 server for every program of ours that listens: the sandbox, the example webhook
// receiver and `ravenquill-entries listen`. It meets the internet's manners even on loopback:
//
// - Limits hold while a request is read, before anything of ours runs: the request line and
//   headers together (431 past `Limits::header_bytes`, which also bounds a single line), their
//   number (431), the body (413: from its Content-Length before a byte of it is read when it is
//   far over; a body a little over, or a chunked one, is kept no further than the limit and
//   answered at its end, or cut with the answer once it goes on for 4 MiB past it), and the time a
//   client takes to send its headers and its body (the connection is closed).
// - A client costs a connection slot, not a thread: connections are watched by a couple of event
//   threads, and a request takes a worker only once it has arrived whole. The number of
//   connections is bounded; past it new ones are refused.
// - Route and authorisation are decided from the headers (`Admit`): a request that is refused
//   there never has its body read.
// - Framing is strict: a HEAD has no body; differing Content-Length headers, or Content-Length
//   with Transfer-Encoding, are 400 with the connection closed; HEAD is answered wherever GET is;
//   pipelined requests are answered in order.
// - A handler's exception is logged (one line on standard error: the method, the path without
//   its query, and the exception's text) and answered 500 with a fixed text; no reply ever
//   carries an exception's text.
// - stop() stops accepting, lets requests in flight finish for a moment, and closes the rest.
// - HTTPS from a certificate and key file (through the server library's own TLS), or plain
//   HTTP for loopback.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravenquill::http_server {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method; // as sent: "HEAD" reaches the handler as itself
  std::string target; // path and query, exactly as sent
  Fields headers;     // in the order sent, names as sent
  std::string body;   // empty while the request is being admitted
  std::string peer;   // the client's address and port: one per connection

  // The first value of a header (name in any letter case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  Fields headers;
  std::string body;
  // How the exchange ends. The last two simulate a failing server, for clients' tests:
  // `close_without_reply` closes the connection once the request is read, with no reply at all;
  // `stall` sends the headers and the first byte of the body, then nothing until the server
  // stops.
  enum class Ending { reply, close_without_reply, stall } ending = Ending::reply;

  static Response json_message(int status, std::string_view message);
};

// What becomes of a request once its headers are in, before any of its body is read.
struct Admission {
  // The largest body taken, in bytes.
  std::size_t body_limit = 0;
  // An answer given at once, the body unread (the connection is closed if one was coming).
  std::optional<Response> refusal;
  // Where the handler runs. `ordinary`: on a worker. `event_thread`: at once, on the thread that
  // read the request, saving two hand-overs between threads; only for handlers that answer in
  // microseconds from memory, as every connection of that thread waits for them. `outbound`:
  // in a small pool of its own, for handlers that wait on another server, so that a peer that
  // never answers cannot take every worker.
  enum class Lane { ordinary, event_thread, outbound } lane = Lane::ordinary;
};

struct Limits {
  // The request line and headers together; also the longest single line.
  std::size_t header_bytes = std::size_t{32} * 1024;
  std::size_t header_count = 100;
  // A keep-alive connection with no request (whole seconds, at least one).
  std::chrono::seconds idle{5};
  // From a connection's start, or its last reply, to the end of the next request's headers,
  // beyond the idle time.
  std::chrono::milliseconds headers{10'000};
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds body{60'000};
  unsigned connections = 1024;
  unsigned connections_per_address = 0; // 0: no limit (as on loopback)
  unsigned event_threads = 2;
  unsigned workers = 16;
  unsigned outbound_workers = 4;
};

struct TlsFiles {
  std::filesystem::path certificate; // PEM
  std::filesystem::path private_key; // PEM
};

struct ServerOptions {
  std::string address = "127.0.0.1"; // an IPv4 or IPv6 address
  int port = 0;                      // 0 takes any free port
  std::optional<TlsFiles> tls;
  Limits limits;
  std::string log_name = "server"; // the start of its lines on standard error
};

class HttpServer {
public:
  // Called on an event thread with the request's headers (its body empty): must be quick.
  using Admit = std::function<Admission(const Request& head)>;
  // Called on a worker with the whole request.
  using Handle = std::function<Response(const Request& request)>;

  // Listens at once. std::runtime_error, saying why, when it cannot (the port is taken, the TLS
  // files cannot be read, ...).
  HttpServer(ServerOptions options, Admit admit, Handle handle);
  // Stops (see stop()), then waits for handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const noexcept;
  // "http://ADDRESS:PORT" (or https://), an IPv6 address in brackets.
  std::string base_url() const;

  // Stops accepting connections, gives the requests in flight up to `grace` to be answered, then
  // closes every connection. Handlers still running after that are not waited for here: their
  // replies are dropped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace ravenquill::http_server
