#pragma once
// A PostgreSQL server of the test's own: a new cluster in a temporary folder, listening on a Unix
// socket in that folder only (no TCP port, no system service touched), run as an unprivileged
// user when the test runs as root (the server refuses to run as root, and CI runs as root).
// Stopped and removed with the object.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_program.hpp"
#include "support.hpp"

namespace rqtest {

class PrivatePostgres {
public:
  PrivatePostgres() {
    const auto bin = server_programs();
    if (bin.empty())
      throw std::runtime_error("no PostgreSQL server programs (Debian's postgresql package)");
    bin_ = bin;
    // The folder and everything in it belong to the server's user.
    if (::geteuid() == 0 && ::chown(dir_.path().c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("cannot hand the cluster's folder to the server's user");
    run({(bin_ / "initdb").string(), "--pgdata", data().string(), "--username", "ravenquill",
         "--auth", "trust", "--encoding", "UTF8", "--locale", "C.UTF-8", "--no-sync"});
    start();
  }
  ~PrivatePostgres() {
    try {
      stop();
    } catch (const std::exception&) {
      // A server that would not stop is killed with its folder's removal in the worst case.
    }
  }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // A libpq URI for its database "postgres" as `user` (the cluster's owner unless said), over
  // its socket.
  std::string uri(const std::string& user = "ravenquill") const {
    return "postgresql:///postgres?host=" + dir_.path().string() +
           "&port=" + std::to_string(port_) + "&user=" + user;
  }

  // Starts it (again), waiting until it accepts connections.
  void start() {
    run({(bin_ / "pg_ctl").string(), "--pgdata", data().string(), "--wait", "--silent", "--log",
         (dir_.path() / "server.log").string(), "start", "--options",
         "-c listen_addresses='' -c unix_socket_directories='" + dir_.path().string() +
             "' -c port=" + std::to_string(port_) + " -c fsync=off"});
    running_ = true;
  }
  // Stops it at once: every connection is cut, as a restart of the server would.
  void stop() {
    if (!running_)
      return;
    running_ = false;
    run({(bin_ / "pg_ctl").string(), "--pgdata", data().string(), "--wait", "--silent", "--mode",
         "fast", "stop"});
  }

  // From now on `user` signs in with a password over the socket; the others still need none.
  void require_password_for(const std::string& user) {
    const auto hba = data() / "pg_hba.conf";
    const std::string rest = read_file(hba);
    std::ofstream(hba, std::ios::trunc) << "local all " << user << " scram-sha-256\n" << rest;
    run({(bin_ / "pg_ctl").string(), "--pgdata", data().string(), "--silent", "reload"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the server rereads it
  }

private:
  static constexpr uid_t kNobody = 65534;

  static std::filesystem::path server_programs() {
    std::filesystem::path newest;
    const std::filesystem::path versions = "/usr/lib/postgresql";
    if (!std::filesystem::is_directory(versions))
      return {};
    for (const auto& version : std::filesystem::directory_iterator(versions))
      if (std::filesystem::exists(version.path() / "bin/initdb") && version.path() > newest)
        newest = version.path();
    return newest.empty() ? newest : newest / "bin";
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Runs a server program as the server's user; std::runtime_error with its output on failure.
  void run(std::vector<std::string> arguments) const {
    const std::string program_name = std::filesystem::path(arguments.front()).filename();
    ChildProgram::Setup setup;
    if (::geteuid() == 0)
      arguments.insert(arguments.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    setup.arguments = std::move(arguments);
    setup.errors_with_output = true;
    ChildProgram program(std::move(setup));
    const int status = program.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(program_name + " failed: " + program.output() +
                               read_file(dir_.path() / "server.log"));
  }

  TempDir dir_;
  // No TCP port is opened: the number names the socket and the server's shared memory, and
  // differs between the servers that tests run side by side.
  int port_ = 20000 + static_cast<int>(::getpid() % 20000);
  std::filesystem::path bin_;
  bool running_ = false;
};

} // namespace rqtest
