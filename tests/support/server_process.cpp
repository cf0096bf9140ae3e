/*
 * Runs the server executable as a child process from a copy in a temporary folder and collects its
 * combined stdout and stderr. Start spawns it and hands the pipe to a reader thread, which splits
 * the output into lines under mu_ and wakes WaitForLine through cv_. Run instead reads a
 * short-lived run to its end on the calling thread. Stop and WaitExit reap the child and join the
 * reader, and the destructor kills a child still running, then scans all output for sanitizer
 * reports.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Maps a wait status to a shell-style code: exit 3 gives 3, death by signal 9 gives 137, and
// anything else gives -1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls with WNOHANG every 5 ms; nullopt on timeout or when waitpid fails, as it does for a child
// that was already reaped.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Spawns `path args` with stdout and stderr on a pipe; returns the pid and the read end.
std::pair<pid_t, int> Spawn(const std::string& path, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies on descriptors 1 and 2 are
  // new descriptors without the flag. The parent closes its write end so that read sees end of
  // file once the child's copies close.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // argv[0] is the path itself; argv points into argv_storage, which must outlive the posix_spawn
  // call.
  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("posix_spawn " + path);
  }
  return {pid, pipe_fds[0]};
}

// A sanitizer's report in what a server printed fails the running test: a server ends with
// _exit, so a report would not change its exit code.
void CheckForSanitizerReports(const std::string& output) {
  // Only the first mark found is reported, with up to 200 bytes of context before it and 2000
  // bytes in all.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    const size_t at = output.find(mark);
    if (at != std::string::npos) {
      ADD_FAILURE() << "the server reported: " << output.substr(at > 200 ? at - 200 : 0, 2000);
      return;
    }
  }
}

}  // namespace

int BindDualStack(uint16_t port) {
  // With IPV6_V6ONLY off, the IPv6 socket also takes IPv4-mapped addresses, so one bind covers
  // both families on that port.
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

uint16_t FreePort() {
  for (;;) {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads back which one it
    // was.
    const int fd = BindDualStack(0);
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    // Port 0 picks a free IPv6 port; it must be free for IPv4 too, hence the second bind.
    const int again = BindDualStack(ntohs(a.sin6_port));
    if (again < 0) continue;
    close(again);
    return ntohs(a.sin6_port);
  }
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the name must be a writable array.
  char name[] = "/tmp/mvs5-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code overload never throws, so a folder that cannot be removed does not make
  // destruction fail.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

ServerProcess::ServerProcess(const std::string& ini_lines) : port_(FreePort()) {
  // The executable named by MVS5_SERVER_PATH is copied into dir_, so the INI and data file named
  // after the copy sit beside it.
  std::filesystem::copy_file(MVS5_SERVER_PATH, executable());
  std::filesystem::permissions(executable(), std::filesystem::perms::owner_all);
  WriteIni("[Main]\nNetworkTCPPort=" + std::to_string(port_) + "\n" + ini_lines + "\n");
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // Killing the child closes its ends of the pipe, so the reader reaches end of file and the
    // join below returns.
    kill(pid_, SIGKILL);
    WaitPid(pid_, 10s);
  }
  if (reader_.joinable()) reader_.join();
  std::string output;
  for (const auto& line : lines_) output += line + "\n";
  // partial_ holds the last line if it had no trailing newline, so that line is checked too.
  CheckForSanitizerReports(output + partial_);
}

void ServerProcess::WriteIni(const std::string& text) { WriteFile(executable() + ".ini", text); }

void ServerProcess::Start(const std::vector<std::string>& args) {
  // A restart: the earlier run's output is complete; its lines stay, and the new run's follow.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(mu_);
    eof_ = false;
    // An unterminated last line of the earlier run becomes a line of its own rather than merging
    // with the new run's first line.
    if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
  }
  auto [pid, fd] = Spawn(executable(), args);
  pid_ = pid;
  reader_ = std::thread([this, fd] { ReadOutput(fd); });
}

bool ServerProcess::StartAndWaitReady() {
  // Counting the lines before Start keeps a ready line from an earlier run from matching.
  const size_t from = Lines().size();
  Start();
  return WaitForLine("* Ready and waiting for connections", 5s, from).has_value();
}

RunResult ServerProcess::Run(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  auto [pid, fd] = Spawn(executable(), args);
  std::string output;
  char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + limit;
  // A non-blocking read lets the loop check the deadline between attempts; a read of 0 means every
  // writer has closed the pipe.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(2ms);
  }
  close(fd);
  CheckForSanitizerReports(output);
  // Waits for what is left of `limit`, but at least 100 ms, so a child whose output ended right at
  // the deadline still gets time to exit; on timeout it is killed, reaped and reported as -1.
  auto code = WaitPid(pid, std::max<std::chrono::milliseconds>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()),
                                100ms));
  if (!code) {
    kill(pid, SIGKILL);
    WaitPid(pid, 5s);
    return {-1, output};
  }
  return {*code, output};
}

void ServerProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    partial_.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Splits off every complete line: with partial_ holding "a\nb", line a is stored and b stays
    // as the partial line.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Once the output has ended, waiters are woken one last time so they stop waiting for lines that
  // cannot come.
  eof_ = true;
  cv_.notify_all();
}

std::optional<size_t> ServerProcess::WaitForLine(const std::string& needle,
                                                 std::chrono::milliseconds limit, size_t from) {
  std::unique_lock lock(mu_);
  std::optional<size_t> found;
  // The predicate rescans from `from` on every wake-up; at end of file it returns true with
  // `found` still empty.
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t ServerProcess::CountLines(const std::string& needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
  return n;
}

int ServerProcess::Stop(std::chrono::milliseconds limit) {
  // With no run active it returns -1 without sending a signal; SIGINT lets the server end by
  // itself.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGINT);
  auto code = WaitExit(limit);
  return code ? *code : -1;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto code = WaitPid(pid_, limit);
  if (code) {
    // pid_ is cleared only after a successful reap, so later calls and the destructor leave that
    // pid alone.
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  return code;
}

}  // namespace testing_support
