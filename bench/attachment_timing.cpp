// A 50 MB attachment uploaded and downloaded through the library against the sandbox (run as
// a process of its own), beside the curl command-line tool doing the same two transfers: the
// time of each, and the client's peak memory against the file's size.
// Usage: attachment_timing [megabytes] [repetitions]
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_program.hpp"
#include "http/request_internals.hpp"
#include "ravenquill_api/api_entry.hpp"
#include "ravenquill_api/io.hpp"
#include "ravenquill_api/request.hpp"
#include "ravenquill_api/settings.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The sandbox is started with this key and issuer and the client is configured with them, so the
// two sides must stay equal.
constexpr const char* kApiKey = "bench-api-key";
constexpr const char* kIssuer = "sandbox.bench";

// Leaves the port at zero in the address, which makes the kernel choose a free one on bind;
// getsockname then reads the choice back. The socket is closed so that the sandbox can bind the
// port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper middle: 1,
// 2, 3, 4 yields 3. The list must not be empty, which main checks before printing.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A failing command is reported but its time is still returned. The calls in main ignore the
// result and time the pair of transfers together.
double seconds_of(const std::string& command) {
  const auto start = steady_clock::now();
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "failed: %s\n", command.c_str());
  return duration<double>(steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path work = fs::temp_directory_path() / ("rq-attachment-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path file = work / "scan.bin";
  {
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 random(7);
    // 131,072 words of 8 bytes make 1 MiB, so the loop writes one block per megabyte asked for and
    // the file is never held whole in memory.
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < megabytes << 20; written += block.size() * 8) {
      for (auto& word : block)
        word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const double file_mib = static_cast<double>(fs::file_size(file)) / (1 << 20);

  const int port = free_port();
  rqtest::ChildProgram::Setup sandbox_run;
  // The upload limit is set 10 MiB above the file, leaving room for the rest of the form post: 60
  // MiB, or 62,914,560 bytes, for a 50 MiB file.
  sandbox_run.arguments = {
      RAVENQUILL_SANDBOX, "--port",       std::to_string(port),
      "--issuer",         kIssuer,        "--data-dir",
      work.string(),      "--max-upload", std::to_string((megabytes + 10) << 20)};
  sandbox_run.extra_environment = {std::string("RAVENQUILL_API_KEY=") + kApiKey,
                                   "RAVENQUILL_PREFILL_KEY=bench-prefill-key"};
  sandbox_run.output = rqtest::ChildProgram::Output::discarded;
  rqtest::ChildProgram sandbox(std::move(sandbox_run));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ravenquill::configure({base, kIssuer});
  auto auth = std::make_shared<ravenquill::APIAuthenticator>("RQA-1000001", kApiKey);
  // The sandbox needs a moment to start listening. Any exception counts as not ready yet, and the
  // first request that succeeds ends the wait.
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      ravenquill::authorized_request(*auth, "GET", base + "/api/v1/forms/signup/fields");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  std::vector<double> ours, theirs, peaks;
  for (int r = 0; r < repetitions; ++r) {
    // Output still buffered at the fork would be copied into the child as well.
    std::fflush(stdout);
    // The library's transfers in a child of their own, so that its peak memory is theirs.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
      return 1;
    const pid_t client = fork();
    if (client == 0) {
      ::close(pipe_fds[0]);
      // The child inherits the parent's open sockets. Closing them makes it connect anew instead
      // of sharing a connection with the parent.
      ravenquill::request().close_idle_connections();
      // The download takes an entry's headers: an entry of the demo form owns the field.
      auto entry = ravenquill::FormEntry::fetch(auth, "RQ-1001");
      // The gate's spacing is policy, not transfer time: switched off through its clock.
      ravenquill::detail::RequestPacing pacing;
      pacing.sleep = [](ravenquill::detail::RequestPacing::Clock::duration) {};
      ravenquill::detail::RequestInternals::set_pacing(ravenquill::request(), pacing);
      // Started after the entry is fetched and the spacing is off, so only the two transfers, with
      // opening their files, are timed.
      const auto start = steady_clock::now();
      auto in = ravenquill::FileStream::open_for_reading(file);
      const std::string id = ravenquill::Upload::upload(auth, "signup", std::int64_t{110}, *in,
                                                        "scan.bin", "application/octet-stream");
      ravenquill::Upload field(std::int64_t{110}, "upload", "Photo");
      // The id ties the field to the file just stored, and the entry supplies the headers. Both
      // must be set before the download.
      field.upload_id(id);
      field.set_entry(entry);
      auto out = ravenquill::FileStream::open_for_writing(work / "copy.bin");
      field.download(*out);
      const double seconds = duration<double>(steady_clock::now() - start).count();
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      // Linux gives ru_maxrss in KiB, so 61440 becomes 60 MiB. The two doubles fit in the pipe's
      // buffer, so the child can write and exit before the parent reads.
      const double result[2] = {seconds, static_cast<double>(after.ru_maxrss) / 1024};
      (void)!::write(pipe_fds[1], result, sizeof result);
      // Ends without running destructors, as the child holds a copy of the parent's sandbox object
      // and must not act on it. The exit status tells the parent whether the copy has the file's
      // size; the contents are not compared.
      std::_Exit(fs::file_size(work / "copy.bin") == fs::file_size(file) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its writing end, so if the child dies without a result the read sees
    // the end of the pipe instead of waiting.
    double result[2] = {0, 0};
    (void)!::read(pipe_fds[0], result, sizeof result);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(client, &status, 0);
    // A failed run stops the repetitions, but the ones already measured are kept and the clean-up
    // below still happens.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the library's transfers failed\n");
      break;
    }
    ours.push_back(result[0]);
    peaks.push_back(result[1]);

    // curl: the same upload, then the download of what it stored.
    const std::string header = "-H 'Authorization: " + auth->get_authorization_header() + "' ";
    const std::string reply = (work / "reply.json").string();
    const auto start = steady_clock::now();
    // With -f, curl exits with an error on an HTTP failure, which is what lets seconds_of report
    // it. The @ makes curl read the part from the file.
    seconds_of("curl -sf " + header + "-F form_id=signup -F '110=@" + file.string() +
               ";type=application/octet-stream' -o " + reply + " " + base + "/api/v1/attachments");
    std::ifstream in(reply);
    // The download needs the id the service gave the upload, so the reply is parsed between the
    // two commands, inside the timed span.
    const auto id = nlohmann::ordered_json::parse(in)["files"][0]["id"].get<std::string>();
    seconds_of("curl -sf " + header + "-o " + (work / "curl-copy.bin").string() + " " + base +
               "/api/v1/attachments/" + id);
    theirs.push_back(duration<double>(steady_clock::now() - start).count());
  }
  // Stopped before the folder goes, since the sandbox uses it as its data directory.
  sandbox.stop(SIGTERM);
  fs::remove_all(work);
  if (ours.empty())
    return 1;
  std::printf("%.0f MiB attachment, upload then download, median of %zu runs\n", file_mib,
              ours.size());
  // The two ratios read differently: a peak of 25 MiB for a 50 MiB file shows as 0.50x, while on
  // curl's line a figure above 1 means curl took longer.
  std::printf("  ravenquill_api  %7.3f s   peak memory %6.1f MiB (%.2fx the file)\n", median(ours),
              median(peaks), median(peaks) / file_mib);
  std::printf("  curl            %7.3f s   (%.2fx ours)\n", median(theirs),
              median(theirs) / median(ours));
  return 0;
}
