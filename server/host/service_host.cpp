#include "host/service_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "host/log.h"
#include "host/process_state.h"
#include "host/run_server.h"
#include "platform/console.h"
#include "platform/module.h"
#include "platform/service.h"

namespace {

constexpr unsigned kNoError = 0;
constexpr unsigned kCallNotImplemented = 120;

void OnServiceSignal(int /*signal*/) { ServiceCtrlHandler(kServiceControlStop); }

// The log file: the executable's path plus ".log", created anew, UTF-16LE after its byte-order
// mark. -1 when it cannot be created: the lines then go to standard output.
int OpenLogFile() {
  const std::string path = platform::ModuleFileName() + ".log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const unsigned char bom[] = {0xFF, 0xFE};
  if (write(fd, bom, sizeof bom) != sizeof bom) {
    close(fd);
    return -1;
  }
  return fd;
}

int ServiceMain() {
  ProcessState& process = Process();
  process.service_mode = true;
  platform::SetConsoleCtrlHandler(&OnServiceSignal);
  platform::ReportStartPending("Starting");
  const int log = OpenLogFile();
  if (log >= 0) SetLogFile(log);
  const int result = RunServer();
  if (log >= 0) {
    SetLogFile(-1);
    close(log);
  }
  return result;  // the process's exit status tells the manager how the service ended
}

}  // namespace

unsigned ServiceCtrlHandler(unsigned control) {
  switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
      platform::ReportStopPending();
      ProcessState& process = Process();
      process.stop.store(true);
      return kNoError;
    }
    case kServiceControlInterrogate:
      return kNoError;  // the manager keeps the state it was last told
    default:
      return kCallNotImplemented;
  }
}

bool StartServiceCtrlDispatcher(int& exit_code) {
  if (!platform::StartedAsService()) return false;
  exit_code = ServiceMain();
  return true;
}
