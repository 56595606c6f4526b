// ravenquill-sandbox: the service simulator on loopback, for the demo and for trying the
// library or the generator without an account.

#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ravenquill_api/settings.hpp"
#include "ravenquill_command_line/arguments.hpp"
#include "ravenquill_command_line/usage_error.hpp"
#include "ravenquill_sandbox/sandbox_service.hpp"

namespace {

using ravenquill::command_line::answer_help_or_version;
using ravenquill::command_line::ArgumentReader;
using ravenquill::command_line::UsageError;

// The ranges and defaults below are plain text, repeated from the code: parse_arguments holds the
// limits, and Arguments the defaults of the port, the upload size and the issuer. A change to one
// of them has to be made in both places.
constexpr const char* kUsage =
    R"(Usage: ravenquill-sandbox [options]

Simulates the Ravenquill service on 127.0.0.1 until interrupted (Ctrl+C):
  GET /api/v1/forms/{id}/fields  a form's fields, for a valid access token (HS256 under the
                                 API key, issuer, audience "api", the account, time claims)
  GET /form/{id}?...             checks a pre-filled URL's signature with the pre-fill key and
                                 answers its values as JSON (403 when it does not match), or
                                 for a browser the form's page, pre-filled, locked fields read-only
  POST /form/{id}?...            submits that page: a new entry, unless the signature does not
                                 match (403), a locked value was changed (400) or a value is
                                 refused as the API's submission refuses it (400)
  GET /api/v1/entries/{ref}      a stored entry, for a valid access token (?structure=true|false
                                 and ?timezone=Europe/London: the zone of its submission time)
  GET /api/v1/entries/search     entries matching ?query= (text, e-mail, phone, reference number
                                 or "latest"), newest first; form_id, tags, system_tags, limit,
                                 offset; drafts left out
  GET /api/v1/forms/{id}/entries/by/dates
                                 a form's entries from start_date to end_date (inclusive, in
                                 ?timezone=), 250 a page by default (limit, offset)
  POST /api/v1/forms/{id}/entries a new entry from multipart fields named by field ID
  GET /api/v1/entries/{ref}.pdf  the entry as a one-page PDF document (?timezone=)
  GET|POST /api/v1/entries/{ref}/tags
                                 its user and system tags; POST a multipart "tag" to add one
  POST /api/v1/entries/{ref}/share
                                 {"emails": [...]}: recorded, and written to --outbox
  POST /api/v1/attachments       stores a file (multipart: form_id, one file part)
  GET /api/v1/attachments/{id}   the file's bytes
  POST /api/v1/entries/{ref}/fields/{id}/revisions
                                 amends a field when "hash" is the SHA-1 of what it holds now
                                 (and "file_hash" the SHA-256 of the file, for attachments)
  POST /api/v1/forms/{id}/entries/batch
                                 the entries named in {"reference_numbers": [...], "structure":
                                 true|false, "timezone": null|"..."}
  POST /sandbox/forms/{id}/validate
                                 sends multipart fields as a validation webhook and answers
                                 {"status": ..., "answer": ...}: what the receiver said

Keys come from the environment, as for ravenquill-prefill:
  RAVENQUILL_API_KEY, RAVENQUILL_PREFILL_KEY, and RAVENQUILL_WEBHOOK_KEY with --webhook-url

Options:
  --port N          port to listen on (default: any free port; the URL is printed)
  --seed FILE       forms and entries as JSON (see the README):
                      {"forms": {"<form id>": [field descriptions...]},
                       "entries": [{"form": "<form id>", "reference_number": "RQ-1",
                                    "date_submitted": "2024-03-05T14:30:00Z",
                                    "values": {"<field id>": "..."}}]}
  --generate-entries N  adds N plausible entries of the demo form (RQ-G000001 on), spread
                    over 2024, to try paging
  --outbox DIR      writes each shared entry there as an e-mail file of its own (.eml)
  --data-dir DIR    keeps the whole state there, in an SQLite database (sandbox.db) with the
                    attachments' files beside it: a restart on the same folder finds every
                    acknowledged change, and --seed and --generate-entries apply only to a new
                    one; a folder serves only the account it was made for (default: a
                    temporary folder, removed at the end)
  --max-upload N    refuses uploads over N bytes with 413 (default 100000000)
  --account-id ID   the account the sandbox serves (default RQA-1000001)
  --issuer NAME     the issuer tokens must name (default: the library's built-in issuer)
  --webhook-url URL sends every new entry there as a webhook (a loopback URL, such as
                    http://127.0.0.1:8081/hook), signed with RAVENQUILL_WEBHOOK_KEY; failed
                    deliveries are retried after 0.5, 1, 2 and 4 s, and each is logged
  --webhook-alg A   the token's algorithm: HS256 (default), HS384 or HS512
  --flaky RATE      fails that share of requests (0 to 1, e.g. 0.3) on purpose, to test a
                    client's retries: each is answered 503 with "Retry-After: 0" or its
                    connection is closed without a reply, before it changes anything
  --flaky-seed N    the seed that picks which requests fail and how (default 1): a client
                    that sends one request at a time meets the same failures on every run
  -h, --help        show this help
  --version         show the program's version

A demo form "signup" is always there: every field kind, a name with accents, a name padded
with spaces (which no column matches), and two fields named "Email"; with three entries,
RQ-1001, RQ-1002 and RQ-1003.
)";

// Idle keep-alive connections cost a descriptor each and nothing else: raises the soft limit on
// open files to the hard one, so that a few hundred of them do not stop new ones being accepted.
void allow_many_connections() {
  rlimit limit{};
  // Nothing to do when the limit cannot be read or the soft one has reached the hard one already.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  // Kept for the message below, since the next line overwrites the field.
  const auto current = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // A process may raise its soft limit as far as the hard one without privileges, for example from
  // 1024 to 4096. A failure is only reported: the sandbox still runs, with fewer connections.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::cerr << "ravenquill-sandbox: cannot raise the limit on open files; it stays at " << current
              << "\n";
}

// What one run was asked for. parse_arguments fills in everything but the keys, read_keys adds
// those from the environment, and run and set_up then only read it. An empty string or path means
// that the option was not given.
struct Arguments {
  ravenquill::sandbox::SandboxAccount account;
  std::string issuer = ravenquill::default_settings().issuer;
  std::string seed_file;
  // With 0 the system picks a free port, which the line printed at the start then shows.
  int port = 0;
  std::size_t generate = 0;
  std::filesystem::path outbox;
  std::filesystem::path data_dir;
  std::size_t max_upload = ravenquill::sandbox::SandboxService::DEFAULT_MAX_UPLOAD;
  // An empty URL in here means no webhooks: read_keys then asks for no webhook key, and set_up
  // sets no target.
  ravenquill::sandbox::WebhookTarget webhook;
  ravenquill::sandbox::Flakiness flakiness;
};

// A whole number from `low` to `high` (`what` says what the option needs).
template <class Number>
Number number_of(const std::string& text, Number high, const std::string& what) {
  // An empty text, a text without digits and a number too large for stoull all make it throw; the
  // catch swallows that, so each ends in the same UsageError as a number out of range.
  try {
    std::size_t used = 0;
    const unsigned long long number = std::stoull(text, &used);
    // stoull stops at the first character it cannot use, so "80x" gives 80 with `used` at 2 of 3
    // characters. It also accepts a minus sign and wraps: "-1" would become the largest value,
    // which the limit of --flaky-seed would let through.
    if (used == text.size() && text.find('-') == std::string::npos &&
        number <= static_cast<unsigned long long>(high))
      return static_cast<Number>(number);
  } catch (const std::exception&) {
  }
  throw UsageError{what + ", not '" + text + "'"};
}

// A share from 0 to 1, such as 0.3.
double share_of(const std::string& text, const std::string& what) {
  // from_chars leaves this untouched when it finds no number, and -1 is itself out of range.
  double share = -1;
  // Unlike strtod, from_chars takes no notice of the locale, so "0.3" reads the same everywhere.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), share);
  // The end must be the end of the text, which refuses "0.3x". Written as !(share >= 0) rather
  // than share < 0, the test also refuses "nan", for which every comparison is false. "30", meant
  // as a percentage, fails the upper limit.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(share >= 0) ||
      share > 1)
    throw UsageError{what + ", not '" + text + "'"};
  return share;
}

// Takes options in any order, and one given twice keeps its last value. Checks that need several
// options together, such as those on the webhook target, wait for read_keys.
Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  ArgumentReader reader(argc, argv);
  while (reader.next()) {
    const std::string& argument = reader.argument();
    // Comes before the chain of options, which has no branch for help or version and would refuse
    // them as unknown.
    answer_help_or_version(argument, kUsage, "ravenquill-sandbox " RAVENQUILL_VERSION);
    const auto value = [&](const char* needs) { return reader.value(needs); };
    const auto folder = [&](const char* needs) {
      std::filesystem::path path = value(needs);
      // The folder has to exist already: a mistyped path is refused here rather than created.
      if (!std::filesystem::is_directory(path))
        throw UsageError{argument + ": " + path.string() + " is not a folder"};
      return path;
    };
    if (argument == "--port") {
      // Number is deduced from the limit, here int, the type of the port. The larger options below
      // name their type, because a plain literal would make it int there too.
      arguments.port = number_of(value("a number"), 65535, "--port needs a number from 0 to 65535");
    } else if (argument == "--seed") {
      arguments.seed_file = value("a file");
    } else if (argument == "--generate-entries") {
      arguments.generate = number_of<std::size_t>(
          value("a number"), 1'000'000, "--generate-entries takes a number up to 1000000");
    } else if (argument == "--data-dir") {
      arguments.data_dir = folder("a folder");
    } else if (argument == "--max-upload") {
      // Up to 2^53: the largest size every reader of a JSON number holds exactly, and far from
      // wrapping when the server adds its room for a request's head.
      arguments.max_upload =
          number_of<std::size_t>(value("a number of bytes"), std::size_t{1} << 53,
                                 "--max-upload needs a number of bytes from 0 to 9007199254740992");
    } else if (argument == "--outbox") {
      arguments.outbox = folder("a folder");
    } else if (argument == "--account-id") {
      arguments.account.account_id = value("an account ID");
    } else if (argument == "--webhook-url") {
      // Only stored here. The URL and the algorithm are checked once the key is known too.
      arguments.webhook.url = value("a URL");
    } else if (argument == "--webhook-alg") {
      arguments.webhook.algorithm = value("HS256, HS384 or HS512");
    } else if (argument == "--webhook-key") {
      // A key on the command line is visible to every user of the machine (ps).
      throw UsageError{"keys are not taken from the command line: set RAVENQUILL_WEBHOOK_KEY"};
    } else if (argument == "--flaky") {
      arguments.flakiness.rate =
          share_of(value("a share of requests"), "--flaky needs a share from 0 to 1, such as 0.3");
    } else if (argument == "--flaky-seed") {
      // The limit is the whole range of the type, so only the form of the text can be refused.
      arguments.flakiness.seed = number_of<std::uint64_t>(value("a number"), UINT64_MAX,
                                                          "--flaky-seed needs a whole number");
    } else if (argument == "--issuer") {
      arguments.issuer = value("a name");
    } else {
      throw UsageError{"unknown argument '" + argument + "'"};
    }
  }
  return arguments;
}

// The keys it checks, from the environment; read before any thread starts.
void read_keys(Arguments& arguments) {
  const char* api_key = std::getenv("RAVENQUILL_API_KEY");         // NOLINT(concurrency-mt-unsafe)
  const char* prefill_key = std::getenv("RAVENQUILL_PREFILL_KEY"); // NOLINT(concurrency-mt-unsafe)
  // A variable that is set but empty counts as missing, so that the service never runs with an
  // empty key.
  if (!api_key || !*api_key || !prefill_key || !*prefill_key)
    throw UsageError{"set RAVENQUILL_API_KEY and RAVENQUILL_PREFILL_KEY to the keys it checks"};
  arguments.account.api_key = api_key;
  arguments.account.prefill_key = prefill_key;
  // Relies on parse_arguments having run: without a URL the webhook key is neither needed nor
  // looked at.
  if (arguments.webhook.url.empty())
    return;
  const char* webhook_key = std::getenv("RAVENQUILL_WEBHOOK_KEY"); // NOLINT(concurrency-mt-unsafe)
  if (!webhook_key || !*webhook_key)
    throw UsageError{"set RAVENQUILL_WEBHOOK_KEY to the key webhooks are signed with"};
  arguments.webhook.key = webhook_key;
  try {
    // The target is complete only now, with its URL, algorithm and key.
    ravenquill::sandbox::check_webhook_target(arguments.webhook);
  } catch (const std::invalid_argument& error) {
    // Passed on as a UsageError, so that a bad target ends with status 2 and the hint at --help,
    // as other wrong arguments do.
    throw UsageError{error.what()};
  }
}

// Ctrl+C and SIGTERM, blocked in every thread so that the main thread alone takes them.
sigset_t block_stop_signals() {
  // A new thread inherits the signal mask of the one that starts it, so this has to run before the
  // service is made. A thread started earlier would leave the signals unblocked, and one of them
  // could end the process without the orderly stop in run.
  sigset_t signals;
  if (sigemptyset(&signals) != 0 || sigaddset(&signals, SIGINT) != 0 ||
      sigaddset(&signals, SIGTERM) != 0)
    throw std::runtime_error("cannot make the set of stop signals");
  // pthread_sigmask returns its error number and does not set errno, hence the system_error made
  // from the result.
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot block the stop signals");
  return signals;
}

// Its state (a data folder's, else a new one with the demo, generated entries and seed), its
// outbox and its limits.
void set_up(ravenquill::sandbox::SandboxService& service, const Arguments& arguments) {
  if (!arguments.webhook.url.empty())
    service.webhooks().set_target(arguments.webhook);
  // The state lives in a database either way: in the data folder, or in a temporary one.
  bool resumed = false;
  // True when the folder held a state already. A temporary database leaves `resumed` false, so it
  // gets the demo on every start.
  if (!arguments.data_dir.empty())
    resumed = service.set_data_dir(arguments.data_dir);
  else
    service.keep_state_on_disk();
  // A database that holds a state has had its demo, generated entries and seed already.
  if (!resumed) {
    service.add_demo();
    // The number is 0 unless --generate-entries was given.
    service.generate_demo_entries(arguments.generate);
  }
  if (!arguments.outbox.empty())
    service.state().set_outbox(arguments.outbox);
  service.set_max_upload(arguments.max_upload);
  service.server().set_flakiness(arguments.flakiness);
  // A service that runs for long keeps no copy of what it was sent.
  service.server().set_recording(false);
  // Only a note, not an error: the same command line can be used for the first start and for each
  // restart.
  if (resumed && (arguments.generate > 0 || !arguments.seed_file.empty()))
    std::cerr << "ravenquill-sandbox: " << arguments.data_dir.string()
              << " holds a sandbox's state already: --seed and --generate-entries apply to a "
                 "new one only\n";
  if (!arguments.seed_file.empty() && !resumed) {
    std::ifstream in(arguments.seed_file);
    if (!in)
      throw UsageError{"cannot read the seed file " + arguments.seed_file};
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // the next line turns into a message naming the file.
    const auto seed = nlohmann::ordered_json::parse(in, nullptr, false);
    if (seed.is_discarded())
      throw UsageError{"the seed file " + arguments.seed_file + " is not valid JSON"};
    service.add_forms(seed);
  }
}

// Leaves only by an exception, which main reports, or through _Exit at its end. The order matters:
// signals are blocked before the service exists, and the state is set up before the line that says
// it is listening.
int run(const Arguments& arguments) {
  allow_many_connections();
  // From here on Ctrl+C stays pending until sigwait takes it, so one pressed during the set-up
  // stops the sandbox just after it has started.
  const sigset_t stop_signals = block_stop_signals();
  // Declared before the service, whose log function holds a reference to it: if set_up throws, the
  // service is destroyed first and the mutex after it.
  std::mutex log_mutex;
  ravenquill::sandbox::SandboxService service(arguments.account, arguments.issuer, arguments.port,
                                              [&log_mutex](const std::string& line) {
                                                // Keeps lines logged by different threads whole.
                                                const std::lock_guard lock(log_mutex);
                                                std::cout << line << std::endl;
                                              });
  set_up(service, arguments);
  {
    // Held over all the parts below, so that no logged line lands in the middle of this one.
    const std::lock_guard lock(log_mutex);
    std::cout << "Ravenquill sandbox listening on " << service.base_url() << " (account "
              << arguments.account.account_id << ", issuer " << arguments.issuer << ")";
    if (!arguments.webhook.url.empty())
      std::cout << "; webhooks to " << arguments.webhook.url << " (" << arguments.webhook.algorithm
                << ")";
    // The rate is a share, so 0.3 is shown as 30%.
    if (arguments.flakiness.rate > 0)
      std::cout << "; failing " << arguments.flakiness.rate * 100
                << "% of the requests on purpose (seed " << arguments.flakiness.seed << ")";
    std::cout << std::endl;
  }
  // sigwait needs somewhere to put the signal's number; which of the two it was makes no
  // difference.
  int received = 0;
  // It fails only for a set of signals that is not valid, which this one is.
  while (sigwait(&stop_signals, &received) != 0) {
  }
  // Requests in flight get two seconds; nothing waits on a webhook receiver that does not
  // answer (a delivery under way stays in the data folder's journal, for the next start).
  service.stop_serving(std::chrono::seconds(2));
  // Read after serving has stopped, so that the requests finished in those two seconds are
  // counted.
  if (arguments.flakiness.rate > 0) {
    const auto failed = service.server().flaky_failures();
    std::cout << "Failed on purpose: " << failed.refused << " requests answered 503, "
              << failed.closed << " closed without a reply." << std::endl;
  }
  std::cout << "Ravenquill sandbox stopped." << std::endl;
  // Ends the process without destructors and without waiting for other threads, so one still busy
  // with a slow receiver cannot hold up the exit. It need not flush streams either, which is why
  // the lines above end in std::endl.
  std::_Exit(0);
}

} // namespace

// Exit status 2 stands for a wrong command line, key setting or seed file, and 1 for another
// failure; a normal stop ends with 0 inside run.
int main(int argc, char** argv) {
  try {
    Arguments arguments = parse_arguments(argc, argv);
    // Follows the parsing because whether the webhook key is required depends on --webhook-url.
    read_keys(arguments);
    return run(arguments);
  } catch (const UsageError& error) {
    std::cerr << "ravenquill-sandbox: " << error.message << "\nTry 'ravenquill-sandbox --help'.\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "ravenquill-sandbox: " << error.what() << "\n";
    return 1;
  }
}
