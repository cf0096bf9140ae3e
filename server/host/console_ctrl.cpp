#include "host/console_ctrl.h"

#include <unistd.h>

#include "host/process_state.h"

namespace {

constexpr uint32_t kStopWaitMs = 10000;

}  // namespace

void ConsoleCtrlHandler(int /*signal*/) {
  ProcessState& process = Process();
  process.console_stop.store(true);
  process.stop.store(true);
  if (!process.run_finished.Wait(kStopWaitMs)) {
    // The bound is for a server that hangs. A final save that is being written is waited for:
    // ending the process now would lose every change since the last save.
    platform::ScopedLock guard(process.final_save_lock, platform::LockMode::Exclusive);
    if (process.final_save_running) {
      guard.Release();
      process.run_finished.Wait(UINT32_MAX);
    } else {
      process.ending = true;  // RunServer will not begin the save now
    }
  }
  // Other threads may still run: end at once, without running static destructors under them.
  _exit(1);
}
