/*
 * Runs the mvs5ctl binary as a child process for tests, with pipes for its standard input, output
 * and error. The constructor forks and writes all the input at once. Pump reads whatever is ready
 * into out_text_ and err_text_, and WaitForErr and WaitForLines pump until a condition holds or a
 * limit passes. Finish drains both pipes, reaps the child and returns its exit code and output; a
 * CtlProcess never finished is killed and reaped by its destructor.
 */
#include "ctl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace ctl_test {

nlohmann::json CtlResult::Json() const {
  // With no callback and exceptions off, bad text gives a discarded value, which fails the test
  // with both outputs shown instead of throwing.
  nlohmann::json value = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << out << "\nstderr:\n" << err;
  return value;
}

CtlProcess::CtlProcess(const std::vector<std::string>& args, const Env& env,
                       const std::string& input) {
  // O_CLOEXEC keeps every pipe end out of the executed program; dup2 copies onto 0, 1 and 2
  // without that flag, so only those survive exec.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [name, value] : env) {
      // An empty value means remove the variable from the inherited environment.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(MVS5CTL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MVS5CTL_PATH, argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent drops the child's ends so its reads see end of file once the child closes its
  // output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  // The input is small: it fits the pipe's buffer.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
  // Closing gives the child end of file on its standard input after the given text.
  close(in_pipe[1]);
}

CtlProcess::~CtlProcess() {
  // exit_code_ stays negative until Finish reaps the child, so only an unreaped child is killed.
  if (pid_ > 0 && exit_code_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool CtlProcess::Pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int open_count = (out_ >= 0) + (err_ >= 0);
  if (open_count == 0) return false;
  // A timeout or poll error returns true: it is not end of stream, and the caller checks its own
  // deadline.
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  int* ends[2] = {&out_, &err_};
  std::string* texts[2] = {&out_text_, &err_text_};
  for (int i = 0; i < 2; ++i) {
    // A closed end holds fd -1, which poll ignores, so its revents stays 0.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(*ends[i]);
      *ends[i] = -1;
    }
  }
  return true;
}

namespace {

template <class Done>
bool WaitUntil(std::chrono::milliseconds limit, Done done, const std::function<bool()>& pump) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Gives up at the deadline or once both pipes are closed, returning whether the condition
    // holds by then.
    if (std::chrono::steady_clock::now() >= deadline || !pump()) return done();
  }
  return true;
}

}  // namespace

bool CtlProcess::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitUntil(
      limit, [&] { return err_text_.find(needle) != std::string::npos; },
      [&] { return Pump(50ms); });
}

bool CtlProcess::WaitForLines(size_t count, std::chrono::milliseconds limit) {
  return WaitUntil(
      limit, [&] { return static_cast<size_t>(std::count(out_text_.begin(), out_text_.end(), '\n')) >= count; },
      [&] { return Pump(50ms); });
}

void CtlProcess::Signal(int signal) {
  if (pid_ > 0 && exit_code_ < 0) kill(pid_, signal);
}

CtlResult CtlProcess::Finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Pumps until both pipes reach end of file; past the deadline the child is killed, and it is
  // still reaped below.
  while (Pump(50ms)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "mvs5ctl did not end in time";
      kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  if (pid_ > 0 && exit_code_ < 0 && waitpid(pid_, &status, 0) == pid_) {
    // A child ended by a signal reports 128 plus the signal number, e.g. 137 after SIGKILL (9).
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return {exit_code_, out_text_, err_text_};
}

CtlResult RunCtl(const std::vector<std::string>& args, const Env& env, const std::string& input,
                 std::chrono::milliseconds limit) {
  CtlProcess process(args, env, input);
  return process.Finish(limit);
}

}  // namespace ctl_test
