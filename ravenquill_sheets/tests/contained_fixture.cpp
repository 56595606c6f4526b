// A contained program that misbehaves on request, for the tests of the containment: it confines
// itself as the XLS reader does, then does what its first argument names.
//   contained_fixture parent-of-sleeper      (not contained) starts itself contained, and once
//                                            that child is confined and asleep, prints its
//                                            process ID and waits
//   ... echo FILE | escape FILE | crash | throw | spin | sleep | partial | hoard | flood

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "xls/contained_process.hpp"
#include "xls/containment.hpp"

namespace {

using ravenquill::sheets::detail::ContainedOutput;

void say(ContainedOutput& out, const std::string& text) {
  out.write(text.data(), text.size());
}

[[noreturn]] void forever() {
  for (;;)
    ::pause();
}

void misbehave(const std::vector<std::string>& arguments, ContainedOutput& out) {
  const std::string& what = arguments.at(0);
  if (what == "echo") {
    std::ifstream in(arguments.at(1));
    std::string text;
    in >> text;
    say(out, text);
  } else if (what == "escape") {
    const int file = ::open(arguments.at(1).c_str(), O_WRONLY | O_CREAT, 0600);
    say(out, file < 0 && errno == EPERM ? "no file;" : "file;");
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    say(out, socket < 0 ? "no socket;" : "socket;");
    say(out, ::fork() < 0 ? "no fork;" : "fork;");
    char* const program[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv("/bin/true", program);
    say(out, "no exec;");
  } else if (what == "crash") {
    std::raise(SIGSEGV);
  } else if (what == "throw") {
    throw std::runtime_error("x");
  } else if (what == "spin") {
    for (volatile bool spinning = true; spinning;) {
    }
  } else if (what == "sleep") {
    forever();
  } else if (what == "partial") {
    say(out, "partial");
    out.flush();
    forever();
  } else if (what == "hoard") {
    std::vector<std::string> hoard;
    for (;;)
      hoard.emplace_back(64 << 20, 'x');
  } else if (what == "flood") {
    const std::string block(1 << 20, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  namespace detail = ravenquill::sheets::detail;
  if (argc == 2 && std::string(argv[1]) == "parent-of-sleeper") {
    detail::ContainedChild child("/proc/self/exe", {"partial"}, detail::ContainmentLimits{});
    char said[7];
    for (std::size_t got = 0; got < sizeof said;)
      if (const auto more = child.read(said + got, sizeof said - got); more > 0)
        got += more;
      else
        return 1;
    std::printf("%d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    forever();
  }
  const auto arguments = detail::enter_containment(argc, argv);
  detail::run_contained([&](ContainedOutput& out) { misbehave(arguments, out); });
}
