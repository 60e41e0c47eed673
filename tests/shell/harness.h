/*
 * Gives the shell tests a scratch home, a private X server and child processes whose stdin and
 * stdout are pipes, and drives the test host over those pipes with one JSON object per line. Host
 * writes each request with a fresh integer id and reads lines until the reply with that id
 * arrives. Lines carrying "event" are queued for wait_event, and replies read while waiting for an
 * event are kept by id for request, so neither call loses the other's lines. Process owns the
 * child's process group and signals it as a whole when it ends, and the /proc readers find a
 * host's web processes through that group.
 */
#pragma once
// Helpers of the shell tests: temporary folders, child processes with pipes, a private X
// server, and the test host driven over its control channel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The parent's own environment, passed unchanged to Xvfb; Process children get an explicit list
// instead.
extern char** environ;

namespace shell_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads the whole file as bytes. A file that cannot be opened leaves the stream empty and gives an
// empty string, which the /proc readers and the marker poll treat as gone or not yet written.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first, then replaces any earlier content.
inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh folder under the system temporary folder, removed with everything in it when the object
// ends.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tessera-shell-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so t holds the created
    // path afterwards.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  // Errors go to ec so the destructor never throws.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// A child process with its stdin and stdout on pipes and its stderr in a file.
class Process {
 public:
  // argv[0] must be a path because posix_spawn does not search PATH, and env replaces the child's
  // whole environment. With pipes false the child reads and writes /dev/null, and in_ and out_
  // stay -1.
  Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& stderr_file,
          bool pipes = true) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
    // copies on 0 and 1 without that flag.
    if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    // stderr always goes to this file, truncated at each start, so the host's errors can be read
    // back after a failure.
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed as one
    // Group 0 makes the child the leader of a new group whose id equals its pid, which kill(-pid_)
    // and web_process_ids rely on.
    posix_spawnattr_setpgroup(&attr, 0);
    // The pointers point into argv and env, which outlive the posix_spawn call; each array ends
    // with the null the call requires.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int rc = posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed even when the start failed, so the parent sees end of stream on
    // out_ once every holder of the child's stdout has exited.
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Process(const Process&) = delete;
  // Closes stdin first so a child that stops at end of input can exit by itself. Then it sends
  // SIGTERM to the whole group and, if that is not over within 5 s, SIGKILL.
  ~Process() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGTERM);
      if (!wait(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        wait(std::chrono::seconds(5));
      }
    }
  }

  // The line and its newline go out in one write call; a short or failed write throws and is not
  // retried.
  void write_line(const std::string& line) {
    std::string s = line + "\n";
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
      throw std::runtime_error("write to child failed");
  }
  // A second call does nothing, as in_ is then -1.
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // One line of stdout, or none at the deadline or at the end of the stream.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    while (true) {
      // Bytes read past a newline stay in buffer_ for later calls, so one read can serve several
      // lines; a last line without a newline is never returned.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The time left is recomputed on each pass, so every poll shares one deadline; for example,
      // 250 ms left gives a 250 ms poll.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // A signal cut the poll short; loop to poll again with the time still left.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // 0 means end of stream: every writer of the pipe has closed it.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit code (or 128 + signal), once the process has ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // The status is cached because a child that has been reaped cannot be waited for again.
    if (exited_) return code_;
    auto deadline = Clock::now() + timeout;
    while (true) {
      int status = 0;
      // WNOHANG gives 0 while the child still runs, so the loop checks every 10 ms until the
      // deadline.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A normal exit gives its status, and death by a signal gives 128 plus the signal number,
        // so SIGTERM (15) gives 143.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::kill(-pid_, SIGKILL);  // helpers left in its group
        return code_;
      }
      // Checked after one waitpid, so even a zero timeout looks once.
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  // Also the id of the child's process group.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  // Stdout bytes not yet handed out: everything after the last returned newline.
  std::string buffer_;
  bool exited_ = false;
  int code_ = -1;
};

// A private X server on a free display.
class Xvfb {
 public:
  // Xvfb picks a free display itself and writes its number and a newline to the descriptor named
  // after -displayfd. The constructor reads the number back, so "7\n" gives ":7". dir receives
  // Xvfb's log.
  explicit Xvfb(const fs::path& dir) {
    int fds[2];
    // A plain pipe, because Xvfb must inherit the write end; the read end is closed in the child
    // by the file action.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string fd = std::to_string(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "xvfb.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd,    "-screen", "0",
                                     "1600x1000x24",  "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    int rc = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(15);
    // Reads one byte per 200 ms poll until a newline, end of stream or 15 s; the characters
    // collected so far form the number.
    while (Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    }
    ::close(fds[0]);
    // Nothing read means the server gave no display; xvfb.log in dir holds its output.
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    display_ = ":" + number;
  }
  // Blocks until the server has ended after SIGTERM, reaping it.
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// At most `slots` web-view tests of this machine run at once, however many the test runner
// starts side by side: each holds one lock file while it runs.
class WebViewSlot {
 public:
  // The default is 3 slots with at least six hardware threads and 2 otherwise; a count of 0 from
  // hardware_concurrency also gives 2. Each pass tries every slot without blocking, then sleeps 50
  // ms. After 10 minutes without a slot, the constructor returns holding no lock.
  explicit WebViewSlot(int slots = std::thread::hardware_concurrency() >= 6 ? 3 : 2) {
    auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
      for (int i = 0; i < slots; ++i) {
        const std::string path = "/tmp/tessera-shell-webview-" + std::to_string(i) + ".lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock belongs to this open file description, so it lasts while fd_ stays open and
        // ends when fd_ is closed or the process dies.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          fd_ = fd;
          return;
        }
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Closing the descriptor releases the lock for the next waiting test.
  ~WebViewSlot() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The web processes that a host started (they stay in its process group).
inline std::vector<pid_t> web_process_ids(pid_t group) {
  std::vector<pid_t> ids;
  // Entries that are not processes, and processes that end before the read, give empty text
  // without parentheses and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_text(entry.path() / "stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' ends it;
    // state, parent and process group follow.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // close + 2 skips the ')' and the space after it.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    // group is the host's pid, which is also its process group id because Process starts each
    // child as a group leader.
    if (pgrp == group && stat.substr(open + 1, close - open - 1) == "WebKitWebProces")
      ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// The resident memory of a process in KiB (0 when it is gone).
inline long resident_kib(pid_t pid) {
  // A process that is gone leaves the text empty, so no line matches and the result is 0.
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The environment of a headless run: a private display and home, no session bus.
inline std::vector<std::string> headless_env(const fs::path& home,
                                             const std::optional<std::string>& display) {
  // The XDG folders exist before the host starts, and tests write files into data and config.
  for (const char* d : {"config", "data", "cache", "run", "tmp"}) fs::create_directories(home / d);
  ::chmod((home / "run").c_str(), 0700);
  // Only these variables reach the child; nothing of the test runner's own environment is passed
  // on.
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "LANG=C.UTF-8",
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "TMPDIR=" + (home / "tmp").string(),
  };
  // Without a display, no DISPLAY entry is added at all.
  if (display) env.push_back("DISPLAY=" + *display);
  return env;
}

// The test host, driven over its control channel.
class Host {
 public:
  // argv[0] is the TESSERA_TESTHOST path, followed by args. The host starts as soon as the object
  // is built.
  Host(const fs::path& home, const std::string& display, std::vector<std::string> args = {})
      : stderr_(home / "host.err") {
    std::vector<std::string> argv = {TESSERA_TESTHOST};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(argv, headless_env(home, display), stderr_);
  }

  // Waits for an unsolicited line that `match` accepts (earlier ones are kept).
  json wait_event(const std::function<bool(const json&)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Queued events are searched oldest first, and only the first match is taken out; the rest
    // keep their order.
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (match(*it)) {
        json e = *it;
        events_.erase(it);
        return e;
      }
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto line = process_->read_line(deadline);
      if (!line) throw std::runtime_error("no such event from the host; stderr: " + errors());
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
      // branch below skips.
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded() || !j.contains("event")) {
        // A reply read while waiting for an event is stored by id so that request still finds it
        // later.
        if (j.is_object() && j.contains("id")) replies_[j["id"].get<int>()] = j;
        continue;
      }
      // Events that do not match are queued for later calls, not dropped.
      if (match(j)) return j;
      events_.push_back(j);
    }
  }
  json wait_loaded(const std::string& window) {
    return wait_event(
        [&](const json& e) { return e["event"] == "loaded" && e["window"] == window; });
  }

  // Sends a request and gives its reply ({"ok": ...} or {"err": ...}).
  json request(json req, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Ids start at 1 and grow by one, so each reply belongs to exactly one request.
    int id = next_id_++;
    req["id"] = id;
    process_->write_line(req.dump());
    auto deadline = Clock::now() + timeout;
    while (true) {
      // Checked before each read because wait_event or an earlier pass may already have stored
      // this reply.
      if (auto it = replies_.find(id); it != replies_.end()) return it->second;
      auto line = process_->read_line(deadline);
      if (!line) throw std::runtime_error("no reply to " + req.dump() + "; stderr: " + errors());
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      // Events that arrive before the reply are queued in arrival order for wait_event and
      // remaining_events.
      if (j.contains("event")) {
        events_.push_back(j);
        continue;
      }
      if (j.contains("id")) replies_[j["id"].get<int>()] = j;
    }
  }
  // Runs an async function body in a window's page and gives its result.
  json eval(const std::string& script, const std::string& window = "main") {
    // An err reply becomes an exception carrying that value's JSON; otherwise the ok value is
    // returned.
    json r = request({{"op", "eval"}, {"window", window}, {"script", script}});
    if (r.contains("err")) throw std::runtime_error("script failed: " + r["err"].dump());
    return r["ok"];
  }
  // Every unsolicited line not yet taken, up to the end of the host's output (it must be ending).
  std::vector<json> remaining_events(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + timeout;
    // Reads until end of stream or the deadline. Replies and unparsable lines met here are
    // dropped, and the queue is returned in arrival order and then emptied.
    while (auto line = process_->read_line(deadline)) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("event")) events_.push_back(j);
    }
    std::vector<json> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  // Gives nullopt if the host still runs after the timeout; the Process destructor then ends its
  // group.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return process_->wait(timeout);
  }
  std::string errors() const { return read_text(stderr_); }
  Process& process() { return *process_; }

 private:
  fs::path stderr_;
  // Optional so that it can be built in the constructor body, after stderr_ is set.
  std::optional<Process> process_;
  std::deque<json> events_;
  // Replies by request id, filled by both the event loop and the request loop.
  std::map<int, json> replies_;
  int next_id_ = 1;
};

}  // namespace shell_test
