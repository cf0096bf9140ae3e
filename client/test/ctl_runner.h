// Runs the real mvs5ctl: to its end, or in the background while a test acts on the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ctl_test {

using namespace std::chrono_literals;

struct CtlResult {
  int exit_code = -1;  // 128 + signal when ended by a signal
  std::string out;
  std::string err;
  nlohmann::json Json() const;  // stdout parsed; a test failure when it is not JSON
};

// Environment changes for the child: a value sets the variable, an empty value removes it.
using Env = std::map<std::string, std::string>;

class CtlProcess {
 public:
  // Starts mvs5ctl with `args`, `env` applied to this process's environment, `input` on its
  // standard input (then closed) and no controlling terminal, so that it can never prompt.
  CtlProcess(const std::vector<std::string>& args, const Env& env, const std::string& input = "");
  ~CtlProcess();  // kills a child still running
  CtlProcess(const CtlProcess&) = delete;
  CtlProcess& operator=(const CtlProcess&) = delete;

  // Waits until stderr holds `needle`; false after `limit` or when the child ended first.
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit = 10s);
  // Waits until stdout holds `count` lines; false after `limit` or when the child ended first.
  bool WaitForLines(size_t count, std::chrono::milliseconds limit = 10s);
  void Signal(int signal);
  // Waits for the end (killing the child after `limit`) and returns what it printed.
  CtlResult Finish(std::chrono::milliseconds limit = 30s);

 private:
  bool Pump(std::chrono::milliseconds limit);  // reads what is there; false when both pipes ended
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  int exit_code_ = -1;
};

// Runs mvs5ctl to its end.
CtlResult RunCtl(const std::vector<std::string>& args, const Env& env = {},
                 const std::string& input = "", std::chrono::milliseconds limit = 30s);

}  // namespace ctl_test
