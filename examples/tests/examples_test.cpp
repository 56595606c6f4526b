// The examples as a user runs them: each against a sandbox of its own, its output and its effect
// on the service checked.

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_program.hpp"
#include "ravenquill_api/ravenquill_api.hpp"
#include "support.hpp"

namespace {

using rqtest::ChildProgram;
using testing::HasSubstr;
using testing::StartsWith;

// Each test starts a sandbox service as one child process, then runs an example program as another
// against the address the sandbox printed, and checks the exit status and the output. The Examples
// fixture holds what both children share: the environment keys, a temporary directory and the
// service's address. start_sandbox() must succeed before run(), which passes base_url on. The
// expected values come from the sandbox's demo data, so a change to that data shows up here.
constexpr const char* kAccount = "RQA-1000001";
// Made whole before any test starts a program.
const std::string kSandbox = rqtest::beside_test_program(RAVENQUILL_SANDBOX);

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text none, so the size
// checks below count printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class Examples : public testing::Test {
protected:
  // The sandbox and the examples get the same entries, so both sides work with the same keys.
  const std::vector<std::string> keys = {"RAVENQUILL_API_KEY=example-api-key",
                                         "RAVENQUILL_PREFILL_KEY=example-prefill-key"};
  // Declared before the sandbox, so it is destroyed after it: the service's state directory
  // outlives the object that runs the service.
  rqtest::TempDir dir;
  std::unique_ptr<ChildProgram> sandbox;
  std::string base_url;

  // A sandbox with the demo form and entries, and `more` generated entries of the demo form.
  void start_sandbox(int more = 0) {
    ChildProgram::Setup setup;
    std::filesystem::create_directories(dir.path() / "state");
    // Port 0 lets the system pick a free port, so the address is known only from what the sandbox
    // prints.
    setup.arguments = {kSandbox, "--port", "0", "--data-dir", (dir.path() / "state").string()};
    if (more > 0) {
      setup.arguments.emplace_back("--generate-entries");
      setup.arguments.push_back(std::to_string(more));
    }
    setup.extra_environment = keys;
    sandbox = std::make_unique<ChildProgram>(std::move(setup));
    const auto said = sandbox->wait_for_line("listening on ",
                                             ChildProgram::Clock::now() + std::chrono::seconds(20));
    // A fatal failure here leaves only this function, before the dereference below; callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_TRUE(said) << sandbox->output();
    const auto at = said->find("http://");
    base_url = said->substr(at, said->find(' ', at) - at);
  }

  // Runs an example with the service's address and the account first: its exit status and
  // what it printed (standard output and error together).
  std::pair<int, std::string> run(const char* example, std::vector<std::string> arguments) {
    ChildProgram::Setup setup;
    setup.arguments = {rqtest::beside_test_program(example), base_url, kAccount};
    setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
    setup.extra_environment = keys;
    setup.errors_with_output = true;
    ChildProgram program(std::move(setup));
    const int status = program.finish();
    // A program ended by a signal has no exit status; -1 stands for that and matches none of the
    // expected ones.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, program.output()};
  }
};

TEST_F(Examples, SignsAPreFilledUrlThatTheServiceAccepts) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  // "Email!=" asks for a locked value and "First name=" for an open one, as the "locked" members
  // of the reply below show.
  const auto [status, output] =
      run(EXAMPLE_PREFILLED_URL, {"signup", "First name=Zoé", "Email!=zoe@example.org"});
  ASSERT_EQ(status, 0) << output;
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_THAT(lines[0], StartsWith(base_url + "/form/signup?"));

  // The service checks the signature and answers the URL's values.
  rqtest::ScopedSettings settings{base_url, ravenquill::default_settings().issuer};
  const auto reply = ravenquill::request()("GET", lines[0]).json();
  EXPECT_EQ(reply.at("fields"), nlohmann::ordered_json::parse(R"([
      {"parameter": "first_name", "name": "First name", "value": "Zoé", "locked": false},
      {"parameter": "email", "name": "Email", "value": "zoe@example.org", "locked": true}])"));
  // The request above came from the test process itself, so its idle connections to this sandbox
  // are dropped before the sandbox goes.
  ravenquill::request().close_idle_connections();

  const auto [refused, why] = run(EXAMPLE_PREFILLED_URL, {"signup", "Nickname=Zo"});
  EXPECT_EQ(refused, 1);
  EXPECT_THAT(why, HasSubstr("the form has no field named Nickname"));
}

TEST_F(Examples, ListsAFormsFields) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  const auto [status, output] = run(EXAMPLE_FORM_FIELDS, {"signup"});
  ASSERT_EQ(status, 0) << output;
  const auto lines = lines_of(output);
  // Tabs separate the columns; the readonly line ends after its text, and the option line adds its
  // choices as JSON.
  ASSERT_EQ(lines.size(), 13u) << output;
  EXPECT_EQ(lines[0], "100\treadonly\tWelcome! Please check your details.");
  EXPECT_EQ(lines[1], "101\ttext\tFirst name\tfirst_name");
  EXPECT_EQ(lines[5], "105\toption\tTeam\tteam\t[\"Red\",\"Green\",\"Blue\"]");
  EXPECT_EQ(lines[9], "member_no\tnumber\tMember number\tmember_no");
}

TEST_F(Examples, AmendsAFieldAndShowsTheStaleCopyRefused) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  const auto [status, output] = run(EXAMPLE_AMEND_ENTRY, {"RQ-1002", "102", "Martin"});
  ASSERT_EQ(status, 0) << output;
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 4u) << output;
  EXPECT_EQ(lines[0], "before: Durand");
  EXPECT_EQ(lines[1], "amended: Martin");
  EXPECT_THAT(lines[2], StartsWith("refused: stale_value: "));
  // The value read back shows that the refused change left the first one in place.
  EXPECT_EQ(lines[3], "read back: Martin");
}

TEST_F(Examples, WalksTheLatestEntriesAndAFormsEntriesSinceADate) {
  // The three demo entries alone would give 3 + 3 lines; with 20 more, the second walk reaches its
  // limit of five.
  ASSERT_NO_FATAL_FAILURE(start_sandbox(20));
  const auto [status, output] = run(EXAMPLE_WALK_ENTRIES, {"signup", "2024-01-01"});
  ASSERT_EQ(status, 0) << output;
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 8u) << output; // three of the latest, then five since the date
  for (int line = 0; line < 3; ++line)
    EXPECT_THAT(lines[line], StartsWith("latest\tRQ-")) << output;
  for (int line = 3; line < 8; ++line)
    EXPECT_THAT(lines[line], StartsWith("since 2024-01-01\tRQ-")) << output;
}

TEST_F(Examples, ExportsAPageOfEntriesAsCsv) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  const auto [status, output] = run(EXAMPLE_EXPORT_PAGE, {"signup", "2024-01-01"});
  ASSERT_EQ(status, 0) << output;
  const auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 4u) << output; // the header and the three demo entries
  EXPECT_THAT(lines[0], StartsWith("reference_number,date_submitted,"
                                   "Welcome! Please check your details.,First name,"));
  EXPECT_THAT(lines[1], StartsWith("RQ-1001,2024-03-05T14:30:00"));
  // The commas at both ends pin whole cells, so a value with extra characters at either end would
  // not match.
  EXPECT_THAT(lines[1], HasSubstr(",Ann,O'Neil,ann@example.org,1990-07-14,Green,True,Zürich,"));
  EXPECT_THAT(lines[1], HasSubstr(",1024.50,")); // an exact decimal
}

TEST_F(Examples, ReplacesAnAttachmentAndDownloadsIt) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  std::string bytes(200'000, '\0');
  std::mt19937 random(7); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same bytes every run
  // Each draw is cut to its low byte, so the data can hold zeros and newlines that text handling
  // would spoil.
  for (auto& byte : bytes)
    byte = static_cast<char>(random());
  const auto replacement = dir.write("scan.bin", bytes);
  const auto downloaded = dir.path() / "downloaded.bin";
  const auto [status, output] =
      run(EXAMPLE_ATTACHMENT, {"RQ-1001", "110", replacement.string(), downloaded.string()});
  ASSERT_EQ(status, 0) << output;
  EXPECT_THAT(output, StartsWith("replaced by scan.bin ("));
  EXPECT_EQ(rqtest::read_file(downloaded), bytes);
}

TEST_F(Examples, SubmitsAnEntryThenDownloadsTagsAndSharesIt) {
  ASSERT_NO_FATAL_FAILURE(start_sandbox());
  const auto pdf = dir.path() / "entry.pdf";
  // IDs made only of digits are sent as numbers: "101=Ann" gives field 101 the value "Ann".
  const auto [status, output] = run(
      EXAMPLE_SUBMIT_ENTRY, {"signup", pdf.string(), "101=Ann", "103=ann@example.org", "105=Red"});
  ASSERT_EQ(status, 0) << output;
  // The pattern has to match the whole output, so any error text, which run() captures as well,
  // would fail it.
  EXPECT_THAT(output, testing::MatchesRegex("RQ-[0-9]+\ttags: vip\n"));
  EXPECT_THAT(rqtest::read_file(pdf), StartsWith("%PDF-"));
}

} // namespace
