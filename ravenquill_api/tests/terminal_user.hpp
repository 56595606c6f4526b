#pragma once
// A program run on a pseudo-terminal with a user at it: each answer is typed once its prompt has
// appeared. For what only a terminal shows: prompts, and that what is typed is not echoed.

#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace rqtest {

// The user, played from Debian's Python: pty.fork(), then each prompt waited for and answered.
// Arguments: PROMPT ANSWER pairs, "--", then the program and its arguments.
inline constexpr const char* kTerminalUser = R"(
import os, pty, select, sys, time
split = sys.argv.index("--")
pairs = sys.argv[1:split]
answers = [(pairs[i].encode(), (pairs[i + 1] + "\n").encode()) for i in range(0, len(pairs), 2)]
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[split + 1], sys.argv[split + 1:])
seen = b""
deadline = time.time() + 20
while time.time() < deadline:
    if answers and answers[0][0] in seen:
        os.write(fd, answers.pop(0)[1])
    if select.select([fd], [], [], 0.1)[0]:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
for _ in range(50):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.1)
else:
    os.kill(pid, 9)
    sys.stdout.write("timed out\n")
    status = 256
sys.stdout.write(seen.decode())
sys.exit(os.waitstatus_to_exitcode(status))
)";

// Runs `program` (a shell-quoted command line) on a terminal, with `environment` ("NAME=value
// ..." for the shell) before it, answering each prompt of `answers` in turn: its exit status and
// everything the terminal showed.
inline CommandResult
run_on_terminal(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& answers,
                const std::string& environment, const std::string& program) {
  const auto script = dir.write("terminal_user.py", kTerminalUser);
  std::string line = environment + " " + kPython + " " + script.string();
  for (const auto& [prompt, answer] : answers)
    line.append(" '").append(prompt).append("' '").append(answer).append("'");
  return run_command(line + " -- " + program);
}

} // namespace rqtest
