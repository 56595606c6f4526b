// An audit of where secrets go: every face of the product is run with distinctive keys (the
// command line on success and on each failure, the library's token, URL, webhook and entry
// operations, the sandbox service, the desktop app saving and loading credentials), and no key
// or token may appear in anything it shows or writes: standard output and error, exception
// texts, messages and log lines, and every file written (inside workbooks too).
//
// The program runs with HOME, TMPDIR and the XDG folders pointed at a folder of its own, so that
// "every file written" is every file under it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include "child_program.hpp"
#include "prefill_app.hpp"
#include "ravenquill_api/ravenquill_api.hpp"
#include "ravenquill_text/codec.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string API_KEY = "audit-api-key-Q7xZ31";
const std::string PREFILL_KEY = "audit-prefill-key-K2mW88";
const std::string WEBHOOK_KEY = "audit-webhook-key-P5vN04";
const std::string ACCOUNT = "RQA-4242";
// Made whole before the audit starts a program.
const std::string SANDBOX_PROGRAM = rqtest::beside_test_program(RAVENQUILL_SANDBOX);
const std::string PREFILL_PROGRAM = rqtest::beside_test_program(RAVENQUILL_PREFILL_CLI);

fs::path& home() {
  static fs::path path;
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text of a file as a reader would see it: a ZIP archive's (a workbook's) parts unpacked.
std::string readable_text(const fs::path& path) {
  std::string text = read_file(path);
  if (!text.starts_with("PK\x03\x04"))
    return text;
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr)
    return text;
  for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
    if (unzOpenCurrentFile(zip) != UNZ_OK)
      continue;
    char buffer[65536];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  return text;
}

// Standard output and error of this process, sent to files while a test runs.
class CapturedOutput {
public:
  CapturedOutput() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      const auto file = home() / ("captured-" + std::to_string(fd) + ".txt");
      const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(target, fd);
      ::close(target);
    }
  }
  // Restores both and replays what was captured (a test's own failure messages among it).
  ~CapturedOutput() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
      const std::string text = read_file(home() / ("captured-" + std::to_string(fd) + ".txt"));
      if (::write(fd, text.data(), text.size()) < 0) {
      }
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

private:
  int saved_[2]{};
};

// The sandbox program, run as a user runs it, its output kept in a file.
class SandboxProgram {
public:
  SandboxProgram() : program_(setup()) {
    for (int i = 0; i < 500 && url_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string text = read_file(log());
      if (const auto at = text.find("http://"); at != std::string::npos)
        url_ = text.substr(at, text.find(' ', at) - at);
    }
  }
  ~SandboxProgram() { program_.stop(SIGTERM); }
  SandboxProgram(const SandboxProgram&) = delete;
  SandboxProgram& operator=(const SandboxProgram&) = delete;

  const std::string& url() const { return url_; }

private:
  static fs::path log() { return home() / "sandbox.log"; }
  static rqtest::ChildProgram::Setup setup() {
    // An earlier test's log names a sandbox that has stopped: gone before this one starts, so
    // that its address is never read while the new one has yet to write.
    fs::remove(log());
    rqtest::ChildProgram::Setup setup;
    setup.arguments = {SANDBOX_PROGRAM, "--account-id", ACCOUNT};
    setup.extra_environment = {"RAVENQUILL_API_KEY=" + API_KEY,
                               "RAVENQUILL_PREFILL_KEY=" + PREFILL_KEY};
    setup.output = rqtest::ChildProgram::Output::to_file;
    setup.output_file = log();
    setup.errors_with_output = true;
    return setup;
  }

  rqtest::ChildProgram program_;
  std::string url_;
};

class SecretsAudit : public testing::Test {
protected:
  // Texts the product gave (exception texts, messages, logs) besides its output and files.
  std::vector<std::string> texts;
  // Tokens it made or was given: secrets too.
  std::vector<std::string> tokens;

  // The text of the error `operation` fails with, or nothing when it does not fail.
  static std::optional<std::string> failure_of(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const std::exception& error) {
      return error.what();
    }
    return std::nullopt;
  }

  // Each secret in its plain form and base64url-encoded (the form a token would carry it in).
  std::vector<std::string> secrets() const {
    std::vector<std::string> all;
    for (const auto& key : {API_KEY, PREFILL_KEY, WEBHOOK_KEY}) {
      all.push_back(key);
      all.push_back(ravenquill::codec::base64url_encode(key, false));
    }
    for (const auto& token : tokens) {
      all.push_back(token);
      all.push_back(token.substr(token.rfind('.') + 1)); // its signature alone
    }
    return all;
  }

  void TearDown() override {
    std::vector<std::pair<std::string, std::string>> places;
    for (std::size_t i = 0; i < texts.size(); ++i)
      places.emplace_back("text " + std::to_string(i) + " (" + texts[i].substr(0, 60) + ")",
                          texts[i]);
    for (const auto& entry : fs::recursive_directory_iterator(home()))
      if (entry.is_regular_file())
        places.emplace_back(entry.path().string(), readable_text(entry.path()));
    ASSERT_GT(places.size(), 3u);
    for (const auto& secret : secrets())
      for (const auto& [where, text] : places)
        EXPECT_EQ(text.find(secret), std::string::npos)
            << "a secret (" << secret.substr(0, 12) << "...) appears in " << where;
  }
};

TEST_F(SecretsAudit, CommandLineRunsAndTheSandbox) {
  const SandboxProgram sandbox;
  ASSERT_FALSE(sandbox.url().empty()) << read_file(home() / "sandbox.log");
  rqtest::TempDir dir;
  const auto input = dir.write("people.csv", "First name,Email\nZoé,zoe@example.org\n");
  const auto run = [&](const std::string& environment, const std::string& arguments) {
    auto result = rqtest::run_command("cd " + home().string() + " && " + environment + " " +
                                      PREFILL_PROGRAM + " " + arguments + " </dev/null");
    texts.push_back(result.output);
    return result;
  };
  const std::string keys =
      "RAVENQUILL_API_KEY=" + API_KEY + " RAVENQUILL_PREFILL_KEY=" + PREFILL_KEY;
  const std::string common = "--account-id " + ACCOUNT + " --service-url " + sandbox.url() +
                             " --form " + sandbox.url() + "/form/signup/";
  const auto output = home() / "people_urls.xlsx";
  const auto made = run(keys, input.string() + " " + common + " -o " + output.string());
  EXPECT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(run(keys, input.string() + " " + common + " --check --json").exit_code, 0);
  // Each way of failing: a wrong key, a missing file, a bad account, an unknown form, keys on
  // the command line, keys missing.
  EXPECT_EQ(run("RAVENQUILL_API_KEY=wrong-" + API_KEY + " RAVENQUILL_PREFILL_KEY=" + PREFILL_KEY,
                input.string() + " " + common)
                .exit_code,
            1);
  EXPECT_NE(run(keys, (dir.path() / "missing.csv").string() + " " + common).exit_code, 0);
  EXPECT_NE(run(keys, input.string() + " --account-id nobody --service-url " + sandbox.url() +
                          " --form " + sandbox.url() + "/form/signup/")
                .exit_code,
            0);
  EXPECT_NE(run(keys, input.string() + " --account-id " + ACCOUNT + " --service-url " +
                          sandbox.url() + " --form " + sandbox.url() + "/form/nosuchform/")
                .exit_code,
            0);
  EXPECT_EQ(run(keys, input.string() + " " + common + " --api-key " + API_KEY).exit_code, 2);
  EXPECT_NE(
      run("env -u RAVENQUILL_API_KEY -u RAVENQUILL_PREFILL_KEY", input.string() + " " + common)
          .exit_code,
      0);
}

TEST_F(SecretsAudit, LibraryOperationsAgainstTheSandbox) {
  const SandboxProgram sandbox;
  ASSERT_FALSE(sandbox.url().empty());
  const rqtest::ScopedSettings settings(sandbox.url(), ravenquill::default_settings().issuer);
  const CapturedOutput captured;
  const auto auth = std::make_shared<ravenquill::APIAuthenticator>(ACCOUNT, API_KEY);
  tokens.push_back(auth->get_access_token());
  tokens.push_back(auth->get_single_use_token());

  ravenquill::PreFilledForm form(auth, "signup", PREFILL_KEY);
  for (const auto& field : form.fields_by_name("Email"))
    form.pre_fill(*field, "zoe@example.org", true);
  texts.push_back(form.get_url());

  const auto entry = ravenquill::FormEntry::fetch(auth, "RQ-1001");
  for (const auto& field : entry->fields())
    texts.push_back(field->name() + ": " + ravenquill::text_form(field->value()));

  const auto wrong = std::make_shared<ravenquill::APIAuthenticator>(ACCOUNT, "wrong-" + API_KEY);
  tokens.push_back(wrong->get_access_token());

  // Webhooks: a good token, and the ways a token is refused.
  const ravenquill::WebhookAuthenticator webhooks(WEBHOOK_KEY);
  const auto sign = [&](const ordered_json& claims, const std::string& key) {
    const auto input =
        ravenquill::codec::base64url_encode(R"({"alg":"HS256","typ":"JWT"})", false) + "." +
        ravenquill::codec::base64url_encode(claims.dump(), false);
    auto token =
        input + "." +
        ravenquill::codec::base64url_encode(
            ravenquill::codec::hmac(ravenquill::codec::HashAlgorithm::sha256, key, input), false);
    tokens.push_back(token);
    return token;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ordered_json good = {{"iss", ravenquill::Authenticator::ISSUER()},
                             {"sub", ACCOUNT},
                             {"aud", "webhook"},
                             {"iat", now},
                             {"nbf", now},
                             {"exp", now + 60}};
  EXPECT_NO_THROW(webhooks.verify_request("Bearer " + sign(good, WEBHOOK_KEY)));
  ordered_json expired = good;
  expired["exp"] = now - 3600;

  // What fails must fail, and what it says joins the texts searched for secrets.
  const struct {
    std::string name;
    std::function<void()> operation;
  } failures[] = {
      {"a fetch with a wrong key", [&] { ravenquill::FormEntry::fetch(wrong, "RQ-1001"); }},
      {"a PDF with a wrong key",
       [&] {
         ravenquill::MemoryStream pdf;
         ravenquill::FormEntry::download_pdf(wrong, "RQ-1001", pdf);
       }},
      {"a webhook token of another key",
       [&] { webhooks.verify_request("Bearer " + sign(good, "wrong-" + WEBHOOK_KEY)); }},
      {"an expired webhook token",
       [&] { webhooks.verify_request("Bearer " + sign(expired, WEBHOOK_KEY)); }},
      {"a webhook token without Bearer",
       [&] { webhooks.verify_request("Basic " + sign(good, WEBHOOK_KEY)); }},
      {"a damaged webhook token", [&] { webhooks.verify_request(sign(good, WEBHOOK_KEY) + "x"); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto failure = failure_of(c.operation);
    ASSERT_TRUE(failure.has_value()) << "it did not fail";
    texts.push_back(*failure);
  }
  ravenquill::request().close_idle_connections();
}

TEST_F(SecretsAudit, DesktopAppSavesAndLoadsCredentials) {
  const CapturedOutput captured;
  static std::vector<std::string>* qt_messages = nullptr;
  qt_messages = &texts;
  const auto previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        qt_messages->push_back(text.toStdString());
      });
  auto store = std::make_shared<ravenquill::prefill::MemoryCredentialStore>();
  ravenquill::prefill::Desktop desktop;
  desktop.show_message = [this](QWidget*, ravenquill::prefill::Desktop::Message,
                                const QString& title, const QString& text) {
    texts.push_back((title + ": " + text).toStdString());
  };
  desktop.choose_file = [](QWidget*, const QString&) { return QString(); };
  desktop.open_url = [](const QUrl&) {};
  {
    QMainWindow root;
    ravenquill::prefill::RavenquillPrefillApp app(&root, store, desktop);
    app.ent_acc_id->setText(QString::fromStdString(ACCOUNT));
    app.ent_prefill->setText(QString::fromStdString(PREFILL_KEY));
    app.ent_api_key->setText(QString::fromStdString(API_KEY));
    app.save_credentials();
    texts.push_back(app.log_text->toPlainText().toStdString());
  }
  {
    QMainWindow root;
    ravenquill::prefill::RavenquillPrefillApp app(&root, store, desktop);
    EXPECT_EQ(app.ent_prefill->text().toStdString(), PREFILL_KEY); // loaded back
    EXPECT_TRUE(app.ent_api_key->text().isEmpty());                // never kept
    texts.push_back(app.log_text->toPlainText().toStdString());
    texts.push_back(app.ent_prefill->displayText().toStdString());
  }
  qInstallMessageHandler(previous);
}

} // namespace

int main(int argc, char** argv) {
  // A home of its own, made before anything (Qt included) looks for its folders.
  std::string pattern = (fs::temp_directory_path() / "rq-audit-XXXXXX").string();
  home() = ::mkdtemp(pattern.data());
  for (const char* variable : {"HOME", "TMPDIR"})
    ::setenv(variable, home().c_str(), 1);
  for (const auto& [variable, folder] :
       {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
        std::pair{"XDG_CACHE_HOME", ".cache"}}) {
    fs::create_directories(home() / folder);
    ::setenv(variable, (home() / folder).c_str(), 1);
  }
  fs::create_directories(home() / "runtime");
  fs::permissions(home() / "runtime", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home() / "runtime").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(home(), ignored);
  return result;
}
