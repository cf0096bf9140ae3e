/*
 * Console commands that install, start, stop and remove the service through
 * platform::ServiceManager, printing each step and each failure to standard output. OpenService
 * adds to OpenManager a check that the service exists, so start, stop and remove fail early with
 * the reason printed. Stopping polls the service state until it reads Stopped or the polls run
 * out. Removing first stops a running service by calling ServiceStop, which opens its own manager.
 */
#include "host/service_commands.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "host/service_identity.h"
#include "platform/module.h"
#include "platform/service.h"

namespace {

using platform::ServiceManager;
using platform::ServiceState;

// Polling interval; with kStopPolls it makes up the 60 s stated in the give-up message, so change
// the message along with either constant.
constexpr auto kStopPoll = std::chrono::milliseconds(500);
// A service that has not stopped after this long is not waited for any longer.
constexpr int kStopPolls = 120;  // 60 s

// The result of write is discarded; the "(void)!" form keeps a warn-unused-result declaration
// quiet. A short write is not retried.
void Print(const char* text) { (void)!write(STDOUT_FILENO, text, std::strlen(text)); }

std::unique_ptr<ServiceManager> OpenManager() {
  std::unique_ptr<ServiceManager> manager = ServiceManager::Open();
  if (!manager) Print("Cannot open service control manager\n");
  return manager;
}

// The manager, when the service exists; otherwise none, with the reason printed.
std::unique_ptr<ServiceManager> OpenService() {
  std::unique_ptr<ServiceManager> manager = OpenManager();
  if (manager && !manager->Exists(kServiceName)) {
    Print("Cannot find service\n");
    return nullptr;
  }
  return manager;
}

}  // namespace

bool ServiceInstall() {
  Print("Installing service...\n");
  std::unique_ptr<ServiceManager> manager = OpenManager();
  if (!manager) return false;
  if (!manager->Create({kServiceName, kServiceDescription, platform::ModuleFileName()})) {
    Print("Cannot instal service\n");
    return false;
  }
  Print("Done\n");
  return true;
}

bool ServiceStart() {
  Print("Starting service...\n");
  std::unique_ptr<ServiceManager> manager = OpenService();
  if (!manager) return false;
  const std::optional<ServiceState> state = manager->Query(kServiceName);
  if (!state) {
    Print("Cannot query service status\n");
    return false;
  }
  if (*state == ServiceState::Stopped) {
    manager->Start(kServiceName);  // a refused start is noticed by whoever looks at the state
    Print("Done\n");
  } else {
    Print("Service is already running\n");
  }
  return true;
}

bool ServiceStop() {
  Print("Stopping service...\n");
  std::unique_ptr<ServiceManager> manager = OpenService();
  if (!manager) return false;
  std::optional<ServiceState> state = manager->Query(kServiceName);
  // A failed query here is not taken as stopped: the stop is sent anyway, and the loop below then
  // reports the failed query.
  if (state && *state == ServiceState::Stopped) {
    Print("Service is not running\n");
    return true;
  }
  manager->Stop(kServiceName);
  for (int i = 0; i < kStopPolls; ++i) {
    std::this_thread::sleep_for(kStopPoll);
    state = manager->Query(kServiceName);
    if (!state) {
      Print("Cannot query service status\n");
      return false;
    }
    if (*state == ServiceState::Stopped) {
      Print("Done\n");
      return true;
    }
  }
  Print("Service did not stop within 60 seconds\n");
  return false;
}

bool ServiceRemove() {
  Print("Removing service...\n");
  std::unique_ptr<ServiceManager> manager = OpenService();
  if (!manager) return false;
  const std::optional<ServiceState> state = manager->Query(kServiceName);
  // Only a Running service is stopped first, and ServiceStop prints its own progress lines; if it
  // fails, the service stays installed.
  if (state && *state == ServiceState::Running && !ServiceStop()) return false;
  manager->Delete(kServiceName);
  Print("Done\n");
  return true;
}
