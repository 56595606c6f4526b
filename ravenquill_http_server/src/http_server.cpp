// The server on libmicrohttpd: its event threads read and write every connection, and call us
// back as each request moves on (its request line, its headers, each piece of its body, its end).
// A whole request is handed to a worker while its connection is suspended, so that no handler
// ever runs on an event thread; the worker resumes the connection with the reply.

#include "ravenquill_http_server/http_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "connection_deadlines.hpp"
#include "request_framing.hpp"
#include "worker_pool.hpp"

namespace ravenquill::http_server {
namespace {

constexpr unsigned kListenBacklog = 1024;
constexpr const char* kInternalError = "The server failed to answer this request.";
// The library answers only before a body or after it. A body that passes its limit by no more
// than this is read to its end unkept and answered 413, so that a client that writes its whole
// body before it reads gets the answer; past that the answer is written straight to the socket
// (plain HTTP), and the connection closed.
constexpr std::uint64_t kDiscardedAtMost = std::uint64_t{4} << 20;

// One request's way through the server. Owned by the library's per-request slot (through a
// holder made when the request line arrives and dropped when the request ends) and by the worker
// that answers it, whichever lets go last.
struct Exchange {
  enum class Stage { headers, body, answering, answered, abandoned };
  // Atomic for the one moment two threads meet here: a stopping server wakes a connection whose
  // worker may still be answering it.
  std::atomic<Stage> stage = Stage::headers;
  MHD_Connection* connection = nullptr;
  Request request;
  detail::Framing framing;
  Admission admission;
  std::uint64_t received = 0; // body bytes, kept or not
  std::optional<Response> response;
};
using ExchangeHolder = std::shared_ptr<Exchange>;

std::string read_whole_file(const std::filesystem::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (!in.good() && !in.eof())
    throw std::runtime_error(std::string("cannot read the ") + what + " " + path.string());
  if (text.empty())
    throw std::runtime_error(std::string("the ") + what + " " + path.string() +
                             " is missing or empty");
  return text;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr)
    return "unknown";
  if (address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ipv4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(ipv6->sin6_port));
  }
  return "unknown";
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

} // namespace

struct HttpServer::State {
  ServerOptions options;
  Admit admit;
  Handle handle;
  std::string tls_certificate; // read once; the library keeps pointers to them
  std::string tls_key;
  std::unique_ptr<detail::ConnectionDeadlines> deadlines;
  std::unique_ptr<detail::WorkerPool> workers;
  std::unique_ptr<detail::WorkerPool> outbound_workers;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  // Guards `stopped` and `suspended`: a worker resumes a connection only while the daemon runs.
  std::mutex mutex;
  bool stopped = false;
  std::set<MHD_Connection*> suspended;
  std::atomic<std::size_t> in_flight{0};
  // Cleared by stop(): a connection accepted after it is closed at once. The library's own way
  // to stop listening (MHD_quiesce_daemon) races with its event threads when it has several, and
  // then aborts the process ("Failed to remove listen FD from epoll set").
  std::atomic<bool> accepting{true};

  void log(std::string_view method, std::string_view target, std::string_view what) const {
    // The path alone: a query may carry what only its sender should see.
    std::fprintf(stderr, "%s: error answering %.*s %.*s: %.*s\n", options.log_name.c_str(),
                 static_cast<int>(method.size()), method.data(),
                 static_cast<int>(path_of(target).size()), path_of(target).data(),
                 static_cast<int>(what.size()), what.data());
  }

  // False once the daemon is stopping: the library must not stop with a suspended connection,
  // so a request that arrives whole after stop() is closed instead.
  bool suspend(MHD_Connection* connection) {
    const std::lock_guard lock(mutex);
    if (stopped)
      return false;
    suspended.insert(connection);
    MHD_suspend_connection(connection);
    return true;
  }

  // False once the daemon is stopping: the connection is then closed with it.
  bool resume(MHD_Connection* connection) {
    const std::lock_guard lock(mutex);
    if (stopped || suspended.erase(connection) == 0)
      return false;
    MHD_resume_connection(connection);
    return true;
  }
};

namespace {

using State = HttpServer::State;

// ---- Replies ----

// A reply that never completes: its first byte, then the connection is suspended until the
// server stops.
struct Stall {
  State* state;
  MHD_Connection* connection;
  std::string body;
};

ssize_t stall_reader(void* cls, std::uint64_t position, char* buffer, std::size_t max) {
  auto& stall = *static_cast<Stall*>(cls);
  if (position == 0 && !stall.body.empty() && max > 0) {
    buffer[0] = stall.body[0];
    return 1;
  }
  if (!stall.state->suspend(stall.connection))
    return MHD_CONTENT_READER_END_WITH_ERROR;
  return 0;
}

MHD_Response* make_response(State& state, MHD_Connection* connection, Response& reply) {
  MHD_Response* response = nullptr;
  if (reply.ending == Response::Ending::stall) {
    auto stall = std::make_unique<Stall>(Stall{&state, connection, std::move(reply.body)});
    const auto size = stall->body.size() + 1;
    response = MHD_create_response_from_callback(
        size, 1024, &stall_reader, stall.get(), [](void* cls) { delete static_cast<Stall*>(cls); });
    if (response != nullptr)
      (void)stall.release(); // the response frees it
  } else {
    // The body is moved into the response, which frees it when it has been sent.
    auto body = std::make_unique<std::string>(std::move(reply.body));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); },
        body.get());
    if (response != nullptr)
      (void)body.release();
  }
  if (response == nullptr)
    return nullptr;
  const auto add = [&](const std::string& name, const std::string& value) {
    return MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
  };
  bool ok = reply.content_type.empty() || add("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers)
    ok = ok && add(name, value);
  if (!ok) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return response;
}

MHD_Result queue(State& state, MHD_Connection* connection, Response reply) {
  if (reply.ending == Response::Ending::close_without_reply)
    return MHD_NO;
  MHD_Response* response = make_response(state, connection, reply);
  if (response == nullptr)
    return MHD_NO;
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// An answer before the body: the rest of the connection's bytes would be read as a request, so
// the connection ends with it.
MHD_Result refuse_and_close(State& state, Exchange& exchange, Response reply) {
  exchange.stage = Exchange::Stage::answered;
  reply.headers.emplace_back("Connection", "close");
  return queue(state, exchange.connection, std::move(reply));
}

// The library cannot queue a reply while a body is being read; on plain HTTP, where nothing has
// been written for this request yet, the reply goes straight to the socket before the library
// closes it. Over TLS the connection just closes.
void answer_mid_body(const State& state, const Exchange& exchange, const Response& reply) {
  const auto* info =
      MHD_get_connection_info(exchange.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (state.options.tls || info == nullptr)
    return;
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(reply.status));
  std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
                      "\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
  // Best effort: a client that is gone needs no answer.
  (void)::send(info->connect_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- A request's steps ----

Response too_large(std::size_t limit) {
  return Response::json_message(413, "The request's body is larger than the limit of " +
                                         std::to_string(limit) + " bytes.");
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* name, const char* value) {
  static_cast<Fields*>(cls)->emplace_back(name, value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result admit(State& state, Exchange& exchange, const char* method, const char* version) {
  state.deadlines->headers_done(exchange.connection);
  Request& request = exchange.request;
  request.method = method;
  MHD_get_connection_values(exchange.connection, MHD_HEADER_KIND, &collect_header,
                            &request.headers);
  if (const auto* info =
          MHD_get_connection_info(exchange.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    request.peer = address_text(info->client_addr);

  auto framing = detail::read_framing(request.method, version != nullptr ? version : "",
                                      request.headers, state.options.limits.header_count);
  if (auto* refusal = std::get_if<Response>(&framing))
    return refuse_and_close(state, exchange, std::move(*refusal));
  exchange.framing = std::get<detail::Framing>(framing);

  exchange.admission = state.admit(request);
  if (exchange.admission.refusal) {
    if (exchange.framing.has_body())
      return refuse_and_close(state, exchange, std::move(*exchange.admission.refusal));
    // No body follows: answered on the next call, which keeps the connection open.
    exchange.response = std::move(exchange.admission.refusal);
    exchange.stage = Exchange::Stage::answered;
    return MHD_YES;
  }
  if (exchange.framing.content_length.value_or(0) >
      exchange.admission.body_limit + kDiscardedAtMost)
    return refuse_and_close(state, exchange, too_large(exchange.admission.body_limit));
  exchange.stage = Exchange::Stage::body;
  return MHD_YES;
}

// Runs the handler; its exception becomes a fixed 500, logged.
void answer(const State& state, Exchange& exchange) {
  const Request& request = exchange.request;
  try {
    exchange.response = state.handle(request);
  } catch (const std::exception& error) {
    state.log(request.method, request.target, error.what());
    exchange.response = Response::json_message(500, kInternalError);
  } catch (...) {
    state.log(request.method, request.target, "an exception of an unknown type");
    exchange.response = Response::json_message(500, kInternalError);
  }
  exchange.stage = Exchange::Stage::answered;
}

void answer_on_worker(const std::shared_ptr<State>& state, const ExchangeHolder& exchange) {
  answer(*state, *exchange);
  state->resume(exchange->connection);
  --state->in_flight;
}

MHD_Result dispatch(const std::shared_ptr<State>& state, const ExchangeHolder& exchange) {
  state->deadlines->body_done(exchange->connection);
  if (exchange->admission.lane == Admission::Lane::event_thread) {
    answer(*state, *exchange);
    return queue(*state, exchange->connection, std::move(*std::exchange(exchange->response, {})));
  }
  if (!state->suspend(exchange->connection))
    return MHD_NO;
  exchange->stage = Exchange::Stage::answering;
  ++state->in_flight;
  auto& pool = exchange->admission.lane == Admission::Lane::outbound ? *state->outbound_workers
                                                                     : *state->workers;
  pool.post([state, exchange] { answer_on_worker(state, exchange); });
  return MHD_YES;
}

MHD_Result step(const std::shared_ptr<State>& state, const ExchangeHolder& holder,
                const char* method, const char* version, const char* data, std::size_t* size) {
  Exchange& exchange = *holder;
  switch (exchange.stage) {
  case Exchange::Stage::headers:
    return admit(*state, exchange, method, version);
  case Exchange::Stage::body:
    if (*size > 0) {
      exchange.received += *size;
      if (exchange.received > exchange.admission.body_limit + kDiscardedAtMost) {
        answer_mid_body(*state, exchange, too_large(exchange.admission.body_limit));
        return MHD_NO; // closes the connection: enough has been read in vain
      }
      if (exchange.received <= exchange.admission.body_limit)
        exchange.request.body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (exchange.received > exchange.admission.body_limit)
      return refuse_and_close(*state, exchange, too_large(exchange.admission.body_limit));
    return dispatch(state, holder);
  case Exchange::Stage::answering:
    // Woken before its worker is done: only a stopping server does that, and closes it.
    return MHD_NO;
  case Exchange::Stage::answered:
    if (!exchange.response)
      return MHD_NO;
    return queue(*state, exchange.connection, std::move(*std::exchange(exchange.response, {})));
  case Exchange::Stage::abandoned:
    break;
  }
  return MHD_NO;
}

// ---- The library's callbacks ----

struct Callbacks {
  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*,
                               const char* method, const char* version, const char* data,
                               std::size_t* size, void** request_slot) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(cls);
    auto* holder = static_cast<ExchangeHolder*>(*request_slot);
    if (holder == nullptr)
      return MHD_NO;
    try {
      return step(state, *holder, method, version, data, size);
    } catch (const std::exception& error) {
      state->log(method, (*holder)->request.target, error.what());
    } catch (...) {
      state->log(method, (*holder)->request.target, "an exception of an unknown type");
    }
    (*holder)->stage = Exchange::Stage::answered;
    return queue(*state, connection, Response::json_message(500, kInternalError));
  }

  // The request line has arrived: the request's own record starts here.
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(cls);
    state->deadlines->request_started(connection);
    auto exchange = std::make_shared<Exchange>();
    exchange->connection = connection;
    exchange->request.target = uri != nullptr ? uri : "";
    return new ExchangeHolder(std::move(exchange));
  }

  static void on_request_end(void* cls, MHD_Connection* connection, void** request_slot,
                             MHD_RequestTerminationCode) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(cls);
    state->deadlines->reply_done(connection);
    delete static_cast<ExchangeHolder*>(std::exchange(*request_slot, nullptr));
  }

  static MHD_Result on_accept(void* cls, const sockaddr*, socklen_t) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(cls);
    return state->accepting ? MHD_YES : MHD_NO;
  }

  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr)
        state->deadlines->opened(connection, info->connect_fd);
    } else {
      state->deadlines->closed(connection);
    }
  }
};

sockaddr_storage listening_address(const ServerOptions& options, bool& ipv6) {
  sockaddr_storage storage{};
  if (options.port < 0 || options.port > 65535)
    throw std::runtime_error("cannot listen on port " + std::to_string(options.port));
  const auto port = htons(static_cast<std::uint16_t>(options.port));
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* ipv6_address = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, options.address.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = port;
    ipv6 = false;
  } else if (::inet_pton(AF_INET6, options.address.c_str(), &ipv6_address->sin6_addr) == 1) {
    ipv6_address->sin6_family = AF_INET6;
    ipv6_address->sin6_port = port;
    ipv6 = true;
  } else {
    throw std::runtime_error("\"" + options.address + "\" is not an IPv4 or IPv6 address");
  }
  return storage;
}

MHD_OptionItem number(MHD_OPTION option, std::intptr_t value) {
  return {option, value, nullptr};
}
template <typename Function>
MHD_OptionItem callback(MHD_OPTION option, Function* function, void* cls) {
  return {option, reinterpret_cast<std::intptr_t>(function), cls};
}
MHD_OptionItem pointer(MHD_OPTION option, const void* value) {
  return {option, 0, const_cast<void*>(value)};
}

} // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (detail::same_name(key, name))
      return std::string_view(value);
  return std::nullopt;
}

Response Response::json_message(int status, std::string_view message) {
  // Written by the project's JSON writer: a message with a line break, a control character or
  // bytes that are not UTF-8 is still one valid JSON text.
  std::string body = nlohmann::ordered_json{{"message", message}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

HttpServer::HttpServer(ServerOptions options, Admit admit, Handle handle)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  state.admit = std::move(admit);
  state.handle = std::move(handle);
  const Limits& limits = state.options.limits;
  if (state.options.tls) {
    state.tls_certificate = read_whole_file(state.options.tls->certificate, "TLS certificate");
    state.tls_key = read_whole_file(state.options.tls->private_key, "TLS private key");
  }
  const auto waiting =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.idle) + limits.headers;
  state.deadlines = std::make_unique<detail::ConnectionDeadlines>(
      detail::ConnectionDeadlines::Times{waiting, limits.headers, limits.body});
  state.workers = std::make_unique<detail::WorkerPool>(std::max(1U, limits.workers));
  state.outbound_workers =
      std::make_unique<detail::WorkerPool>(std::max(1U, limits.outbound_workers));

  bool ipv6 = false;
  const sockaddr_storage address = listening_address(state.options, ipv6);
  // The callbacks get the shared state through this pointer, which lives as long as the daemon.
  void* cls = &state_;
  std::vector<MHD_OptionItem> items = {
      number(MHD_OPTION_THREAD_POOL_SIZE, std::max(1U, limits.event_threads)),
      number(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::intptr_t>(limits.header_bytes)),
      number(MHD_OPTION_CONNECTION_LIMIT, limits.connections),
      number(MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connections_per_address),
      number(MHD_OPTION_CONNECTION_TIMEOUT, std::max<std::intptr_t>(1, limits.idle.count())),
      number(MHD_OPTION_LISTEN_BACKLOG_SIZE, kListenBacklog),
      callback(MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::on_request_line, cls),
      callback(MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::on_request_end, cls),
      callback(MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::on_connection, cls),
      pointer(MHD_OPTION_SOCK_ADDR, &address),
  };
  if (state.options.tls) {
    items.push_back(pointer(MHD_OPTION_HTTPS_MEM_CERT, state.tls_certificate.c_str()));
    items.push_back(pointer(MHD_OPTION_HTTPS_MEM_KEY, state.tls_key.c_str()));
  }
  items.push_back(number(MHD_OPTION_END, 0));
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
  if (state.options.tls)
    flags |= MHD_USE_TLS;
  if (ipv6)
    flags |= MHD_USE_IPv6;
  state.daemon = MHD_start_daemon(flags, 0, &Callbacks::on_accept, cls, &Callbacks::on_request, cls,
                                  MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (state.daemon == nullptr)
    throw std::runtime_error(
        "cannot listen on " + state.options.address + ":" + std::to_string(state.options.port) +
        (state.options.port != 0 ? " (the port is in use or not allowed" : " (") +
        (state.options.tls ? ", or the TLS certificate and key are not a pair in PEM)" : ")"));
  const auto* info = MHD_get_daemon_info(state.daemon, MHD_DAEMON_INFO_BIND_PORT);
  state.port = info != nullptr ? info->port : state.options.port;
}

HttpServer::~HttpServer() {
  stop();
  // The worker pools wait for handlers still running as they go (with the rest of the state,
  // once the last job lets go of it).
  state_->workers.reset();
  state_->outbound_workers.reset();
}

int HttpServer::port() const noexcept {
  return state_->port;
}

std::string HttpServer::base_url() const {
  const bool ipv6 = state_->options.address.find(':') != std::string::npos;
  return std::string(state_->options.tls ? "https" : "http") + "://" +
         (ipv6 ? "[" + state_->options.address + "]" : state_->options.address) + ":" +
         std::to_string(state_->port);
}

void HttpServer::stop(std::chrono::milliseconds grace) {
  State& state = *state_;
  if (state.daemon == nullptr)
    return;
  // No new connections; those open still send their requests.
  state.accepting = false;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (state.in_flight > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // The library must not stop with suspended connections: each is resumed, and closed as it
    // wakes (its worker, if it ever ends, finds the server stopped).
    const std::lock_guard lock(state.mutex);
    state.stopped = true;
    for (MHD_Connection* connection : state.suspended)
      MHD_resume_connection(connection);
    state.suspended.clear();
  }
  MHD_stop_daemon(state.daemon); // closes the listening socket too
  state.daemon = nullptr;
}

} // namespace ravenquill::http_server
