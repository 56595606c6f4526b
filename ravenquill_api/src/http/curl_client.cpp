#include "http/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ravenquill_api/errors.hpp"
#include "ravenquill_text/codec.hpp"
#include "json/json_reader.hpp"

namespace ravenquill {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The most memory set aside for a body on the strength of its announced length alone.
constexpr std::size_t kMaxReserved = std::size_t{64} << 20;

void append_header(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr)
    throw std::bad_alloc();
  (void)list.release(); // curl_slist_append returns the same head, now longer
  list.reset(grown);
}

// The query string of a GET: pairs in order, form-encoded.
std::string encode_query(const FormFields& fields) {
  std::string query;
  for (const auto& [name, value] : fields) {
    if (!query.empty())
      query += '&';
    codec::append_form_encoded(query, name);
    query += '=';
    codec::append_form_encoded(query, text_form(value));
  }
  return query;
}

// Every option is checked: an option this libcurl refuses (say, a protocol list it does not
// know) must fail the request, not send it with a setting silently missing.
template <class Value> void set_option(CURL* handle, CURLoption option, Value value) {
  if (const CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK)
    throw TransportError(std::string("the HTTP client refused an option: ") +
                         curl_easy_strerror(code));
}

// The same for what a finished transfer reports.
template <class Value> Value get_info(CURL* handle, CURLINFO info) {
  Value value{};
  if (const CURLcode code = curl_easy_getinfo(handle, info, &value); code != CURLE_OK)
    throw TransportError(std::string("the HTTP client could not report on a transfer: ") +
                         curl_easy_strerror(code));
  return value;
}

// A time limit in curl's milliseconds; one longer than curl can count is held at its longest,
// which no request lasts.
long curl_milliseconds(std::chrono::seconds limit) {
  constexpr std::chrono::seconds::rep kLongest = std::numeric_limits<long>::max() / 1000;
  return static_cast<long>(std::clamp<std::chrono::seconds::rep>(limit.count(), -1, kLongest)) *
         1000;
}

// A size in curl's terms, held at the largest it can count.
curl_off_t curl_size(std::size_t bytes) {
  constexpr auto kLargest = static_cast<std::uintmax_t>(std::numeric_limits<curl_off_t>::max());
  return static_cast<curl_off_t>(std::min<std::uintmax_t>(bytes, kLargest));
}

void check_mime(CURLcode code) {
  if (code != CURLE_OK)
    throw TransportError(std::string("the HTTP client could not build a multipart body: ") +
                         curl_easy_strerror(code));
}

// A size as a reader takes it in: "64 MiB", "1 GiB", else in bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::pair<std::size_t, const char*> kUnits[] = {
      {std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {std::size_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits)
    if (bytes >= unit && bytes % unit == 0)
      return std::to_string(bytes / unit) + " " + name;
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The body as it arrives, never more than its limit: a reply that announces more is refused at
// its headers (CURLOPT_MAXFILESIZE_LARGE), one that does not as soon as its bytes pass the limit,
// before they are kept. The memory it takes is bounded the same way, with room for the JSON
// reader's read-ahead after the body so that the reply is read where it is.
struct BodySink {
  BodySink(CURL* curl, std::size_t max_bytes) : handle(curl), limit(max_bytes) {}

  CURL* handle;
  std::size_t limit;
  std::string body;
  bool sized = false;
  bool too_large = false;
  // An error inside the callback, raised again once curl has returned: exceptions must not
  // cross curl's C frames.
  std::exception_ptr error;

  static std::size_t append(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<BodySink*>(self);
    try {
      const std::size_t bytes = size * count;
      if (bytes > sink.limit - sink.body.size()) {
        sink.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
      }
      if (!sink.sized) {
        sink.sized = true;
        // Its announced length is set aside at once, so that a large body is not copied again
        // and again as it grows (curl has refused one announced over the limit). Capped: the
        // announced length is the peer's word, not a promise, and a lying peer must not make us
        // claim a gigabyte before a byte has come. Larger bodies grow as they arrive.
        const auto length = get_info<curl_off_t>(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
        if (length > 0)
          sink.grow_to(std::min(static_cast<std::size_t>(length), kMaxReserved));
      }
      if (sink.body.capacity() - sink.body.size() < bytes)
        sink.grow_to(std::max(sink.body.size() + bytes, 2 * sink.body.capacity()));
      sink.body.append(data, bytes);
      return bytes;
    } catch (...) {
      sink.error = std::current_exception();
      return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
  }

  // Room for `bytes` (no more than the limit) and the read-ahead. A fresh string takes the
  // bytes: std::string's own growth may double its room past the limit.
  void grow_to(std::size_t bytes) {
    std::string grown;
    grown.reserve(std::min(bytes, limit) + detail::kReadAhead);
    grown.append(body);
    body.swap(grown);
  }
};

// A file part's bytes, read by curl straight from the caller's string rather than copied: a
// file may be large.
struct FileReader {
  std::string_view bytes;
  std::size_t at = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& reader = *static_cast<FileReader*>(self);
    const std::size_t n = std::min(size * count, reader.bytes.size() - reader.at);
    std::memcpy(buffer, reader.bytes.data() + reader.at, n);
    reader.at += n;
    return n;
  }
  static int seek(void* self, curl_off_t offset, int origin) {
    auto& reader = *static_cast<FileReader*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader.bytes.size())
      return CURL_SEEKFUNC_CANTSEEK;
    reader.at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

Mime make_multipart(CURL* handle, const FormFields& fields,
                    std::vector<std::unique_ptr<FileReader>>& readers) {
  Mime mime{curl_mime_init(handle)};
  if (!mime)
    throw std::bad_alloc();
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr)
      throw std::bad_alloc();
    check_mime(curl_mime_name(part, name.c_str()));
    if (const auto* file = std::get_if<FilePart>(&value)) {
      auto& reader = readers.emplace_back(std::make_unique<FileReader>(FileReader{file->content}));
      check_mime(curl_mime_data_cb(part, static_cast<curl_off_t>(file->content.size()),
                                   &FileReader::read, &FileReader::seek, nullptr, reader.get()));
      check_mime(curl_mime_filename(part, file->filename.c_str()));
      check_mime(curl_mime_type(part, file->content_type.c_str()));
    } else {
      const std::string text = text_form(value);
      check_mime(curl_mime_data(part, text.data(), text.size()));
    }
  }
  return mime;
}

// Whether a failed transfer may succeed when tried again: a refused, dropped or timed-out
// connection may, a malformed URL or a certificate that does not verify will not.
bool failure_may_pass(CURLcode code) {
  switch (code) {
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
  case CURLE_NOT_BUILT_IN:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_OUT_OF_MEMORY:
  case CURLE_BAD_FUNCTION_ARGUMENT:
  case CURLE_WRITE_ERROR:
  case CURLE_ABORTED_BY_CALLBACK:
  case CURLE_FILESIZE_EXCEEDED:
    return false;
  default:
    return true;
  }
}

void initialise_curl_once() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransportError("the HTTP client could not be initialised");
    return true;
  }();
  (void)initialised;
}

} // namespace

// A pool of curl easy handles. Each handle keeps its own connections alive, so a thread that
// checks one out reuses that handle's connection; handles are never used by two threads at once
// (sharing one connection cache between threads is not safe in libcurl).
class Request::Client::Pool {
public:
  explicit Pool(Timeouts timeouts) : timeouts_(timeouts) { initialise_curl_once(); }

  void set_timeouts(Timeouts timeouts) {
    const std::lock_guard lock(mutex_);
    timeouts_ = timeouts;
  }

  // Performs one transfer, its reply's body held to `max_reply_bytes`. A failed transfer is
  // reported, not raised: whether it is raised depends on whether it will be tried again. A
  // request that cannot be set up raises TransportError.
  Exchange perform(std::string_view method, const std::string& url, const RequestOptions& options,
                   std::size_t max_reply_bytes) {
    Timeouts timeouts;
    EasyHandle handle = checkout(timeouts);
    CURL* curl = handle.get();
    curl_easy_reset(curl); // keeps the handle's live connections

    Transfer transfer(curl, target_of(method, url, options.fields), max_reply_bytes);
    set_transfer_options(curl, transfer, timeouts);
    add_headers(transfer.headers, options.headers);
    set_method_and_body(curl, method, options, transfer);
    set_option(curl, CURLOPT_HTTPHEADER, transfer.headers.get());

    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const auto took = std::chrono::steady_clock::now() - started;
    Exchange exchange;
    exchange.status =
        code == CURLE_OK ? static_cast<int>(get_info<long>(curl, CURLINFO_RESPONSE_CODE)) : 0;
    if (is_passing_status(exchange.status))
      exchange.retry_after = header_of(curl, "Retry-After");
    if (unhook(curl))
      give_back(std::move(handle));

    if (transfer.sink.error)
      std::rethrow_exception(transfer.sink.error);
    if (code != CURLE_OK) {
      exchange.failure = "Request to " + transfer.target +
                         " failed: " + failure_reason(code, transfer, timeouts, took);
      exchange.failure_may_pass = failure_may_pass(code);
    }
    exchange.body = std::move(transfer.sink.body);
    return exchange;
  }

  void close_idle() {
    std::vector<EasyHandle> closing;
    {
      const std::lock_guard lock(mutex_);
      closing.swap(idle_);
    }
    // Destroying the handles outside the lock closes their connections.
  }

private:
  // What a handle points into while its request runs: kept on the requesting thread's stack
  // until the handle has let go of it.
  struct Transfer {
    Transfer(CURL* curl, std::string url, std::size_t max_reply_bytes)
        : sink(curl, max_reply_bytes), target(std::move(url)) {}
    BodySink sink;
    std::string target;
    char error[CURL_ERROR_SIZE] = "";
    Slist headers;
    std::vector<std::unique_ptr<FileReader>> file_readers; // outlive the transfer
    Mime mime;
    std::string json_body;
  };

  // The URL with a GET's fields as its query.
  static std::string target_of(std::string_view method, const std::string& url,
                               const FormFields& fields) {
    std::string target = url;
    if (method == "GET" && !fields.empty()) {
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += encode_query(fields);
    }
    return target;
  }

  // Why a transfer failed, in our words where a limit of ours ended it (curl's texts name neither
  // the limit nor which one it was), else in curl's.
  static std::string failure_reason(CURLcode code, const Transfer& transfer,
                                    const Timeouts& timeouts,
                                    std::chrono::steady_clock::duration took) {
    if (code == CURLE_FILESIZE_EXCEEDED || transfer.sink.too_large)
      return "the reply is larger than the " + size_text(transfer.sink.limit) + " a reply may be";
    // Curl gives one code for every time limit; only the whole request's can have run out once
    // this long has passed since it started. Curl's timer goes off up to a millisecond or so
    // before ours says it is due.
    constexpr auto kTimerSlack = std::chrono::milliseconds(50);
    if (code == CURLE_OPERATION_TIMEDOUT && timeouts.whole.count() > 0 &&
        took + kTimerSlack >= timeouts.whole)
      return "no whole reply within " + std::to_string(timeouts.whole.count()) + " s";
    return transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(code);
  }

  // Where to, how safely and how patiently: no redirects, certificates checked, a request that
  // stalls or drags on given up, a reply larger than its limit refused.
  static void set_transfer_options(CURL* curl, Transfer& transfer, const Timeouts& timeouts) {
    set_option(curl, CURLOPT_URL, transfer.target.c_str());
    set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(curl, CURLOPT_NOSIGNAL, 1L);
    set_option(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_option(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    set_option(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_option(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.stall.count()));
    set_option(curl, CURLOPT_TIMEOUT_MS, curl_milliseconds(timeouts.whole));
    set_option(curl, CURLOPT_MAXFILESIZE_LARGE, curl_size(transfer.sink.limit));
    set_option(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    set_option(curl, CURLOPT_TCP_NODELAY, 1L);
    set_option(curl, CURLOPT_USERAGENT, "ravenquill_api/0.1");
    set_option(curl, CURLOPT_ERRORBUFFER, transfer.error);
    set_option(curl, CURLOPT_WRITEFUNCTION, &BodySink::append);
    set_option(curl, CURLOPT_WRITEDATA, &transfer.sink);
  }

  static void add_headers(Slist& list, const Headers& headers) {
    std::string line;
    for (const auto& [name, value] : headers) {
      line.assign(name).append(": ").append(value);
      append_header(list, line);
    }
  }

  // A POST's body (JSON, multipart, or empty); any other method than GET and POST as given.
  static void set_method_and_body(CURL* curl, std::string_view method,
                                  const RequestOptions& options, Transfer& transfer) {
    if (method == "POST") {
      if (options.json) {
        transfer.json_body = options.json->dump();
        append_header(transfer.headers, "Content-Type: application/json");
        set_option(curl, CURLOPT_POSTFIELDS, transfer.json_body.c_str());
        set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(transfer.json_body.size()));
      } else if (!options.fields.empty()) {
        transfer.mime = make_multipart(curl, options.fields, transfer.file_readers);
        set_option(curl, CURLOPT_MIMEPOST, transfer.mime.get());
      } else {
        set_option(curl, CURLOPT_POSTFIELDS, "");
        set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      }
      // Waiting for "100 Continue" only adds a round trip.
      append_header(transfer.headers, "Expect:");
    } else if (method != "GET") {
      set_option(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
  }

  // A header of the last reply (its last value when it came more than once), while the handle
  // still holds the finished transfer.
  static std::optional<std::string> header_of(CURL* curl, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr)
      return std::nullopt;
    return std::string(header->value);
  }

  // The handle still points at the error buffer, header list and multipart body of the
  // finished transfer; it lets go of them before another thread can reuse it from the pool. A
  // handle that will not let go is not reused: it is cleaned up with the transfer instead.
  static bool unhook(CURL* curl) {
    return curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr) == CURLE_OK;
  }

  EasyHandle checkout(Timeouts& timeouts) {
    {
      const std::lock_guard lock(mutex_);
      timeouts = timeouts_;
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    EasyHandle handle{curl_easy_init()};
    if (!handle)
      throw TransportError("the HTTP client could not create a connection handle");
    return handle;
  }

  void give_back(EasyHandle handle) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
  }

  std::mutex mutex_;
  std::vector<EasyHandle> idle_;
  Timeouts timeouts_;
};

Request::Client::Client(Timeouts timeouts) : pool_(std::make_unique<Pool>(timeouts)) {}
Request::Client::~Client() = default;

void Request::Client::set_timeouts(Timeouts timeouts) {
  pool_->set_timeouts(timeouts);
}

Request::Exchange Request::Client::perform(std::string_view method, const std::string& url,
                                           const RequestOptions& options,
                                           std::size_t max_reply_bytes) {
  return pool_->perform(method, url, options, max_reply_bytes);
}

void Request::Client::close_idle() {
  pool_->close_idle();
}

} // namespace ravenquill
