// The real program, started as a child process in browser mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

extern char** environ;

namespace mv::startup {
namespace {

namespace fs = std::filesystem;

fs::path program() { return MV_PROGRAM_PATH; }

// A child process with its standard output and error read through pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string s = *e;
      if (!s.starts_with("DISPLAY=") && !s.starts_with("WAYLAND_DISPLAY=")) env.push_back(s);
    }
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {program().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // One line of standard output (waits generously).
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  std::string stderr_text() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void terminate() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
};

std::string http_get_body(std::uint16_t port, const std::string& target, std::string* csp) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  if (csp) *csp = std::string(res["Content-Security-Policy"]);
  return res.body();
}

class ProgramTest : public mv::testing::TempHomeTest {
 protected:
  std::vector<std::string> env() {
    return {"MORROWVANE_NO_BROWSER=1", "XDG_DATA_HOME=" + data_home().string(), "HOME=" + home().string()};
  }
};

TEST_F(ProgramTest, BrowserModePrintsItsAddressAndServesThePage) {
  Child first({"--browser", "--port", "0"}, env());
  ASSERT_TRUE(first.started());
  const std::string line = first.read_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Morrowvane is at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
      << line << first.stderr_text();
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::string csp;
  EXPECT_NE(http_get_body(port, "/projects", &csp).find("<html"), std::string::npos);
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "morrowvane.sqlite"));

  // A second start on the same data folder hands over to the first and ends with 0.
  Child second({"--browser"}, env());
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();

  first.terminate();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(data_dir() / "morrowvane.sock"));
}

TEST_F(ProgramTest, NoDisplayMeansBrowserModeAndSaysSo) {
  Child p({"--port", "0"}, env());
  EXPECT_NE(p.read_line().find("Morrowvane is at http://127.0.0.1:"), std::string::npos);
  p.terminate();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.stderr_text().find("starting in browser mode"), std::string::npos);
}

TEST_F(ProgramTest, AFailingSetupEndsNonZeroAndKeepsTheDatabaseFile) {
  const std::string junk = "this is not a database, and it must survive";
  mv::testing::write_file(data_dir() / "morrowvane.sqlite", junk);
  Child p({"--browser", "--port", "0"}, env());
  EXPECT_NE(p.wait(), 0);
  EXPECT_NE(p.stderr_text().find("setup failed: "), std::string::npos);
  EXPECT_EQ(mv::testing::read_file(data_dir() / "morrowvane.sqlite"), junk);
}

TEST_F(ProgramTest, ABadPortIsRefused) {
  Child p({"--browser", "--port", "http"}, env());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(p.stderr_text().find("--port needs a port number"), std::string::npos);
}

}  // namespace
}  // namespace mv::startup
