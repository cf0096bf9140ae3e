// Services: the service manager (systemd) as the programs need it, and the service's own side.
//
// The manager is the system's, or with MVS5_SERVICE_SCOPE=user in the environment the calling
// user's. It is reached through its private socket (/run/systemd/private, or
// $XDG_RUNTIME_DIR/systemd/private), which needs no bus daemon; the system's needs root, as
// controlling services does.
//
// A service is named by its service name ("Morvane Server v5 service"); its unit is that name
// escaped as systemd-escape does, plus ".service".
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class ServiceState { Stopped, StartPending, Running, StopPending };

struct ServiceIdentity {
  std::string name;
  std::string description;
  std::string executable;  // full path; the service runs it without arguments
};

struct ManagerConnection;

class ServiceManager {
 public:
  // The manager of the scope the environment selects, or null when it cannot be reached (no
  // manager, or not the rights to control its services).
  static std::unique_ptr<ServiceManager> Open();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Writes the unit file (refusing one that exists), reloads the manager and enables the unit, so
  // that it starts with the manager. False when a service of that name is known or a step fails.
  bool Create(const ServiceIdentity& identity);
  // Disables the unit, deletes its file and reloads the manager. False when a step fails.
  bool Delete(const std::string& name);
  // Whether the manager knows a service of that name.
  bool Exists(const std::string& name);
  // Inactive or failed: Stopped; activating: StartPending; active (or reloading): Running;
  // deactivating: StopPending. None when the state cannot be read.
  std::optional<ServiceState> Query(const std::string& name);
  // Asks the manager to start the service, without waiting.
  bool Start(const std::string& name);
  // Asks the manager to stop the service, without waiting. A caller that lives inside the
  // service's own control group (a copy the service started) first moves into a group of its
  // own, so that the stop, which ends every process of the service, does not end it too.
  bool Stop(const std::string& name);

 private:
  explicit ServiceManager(std::unique_ptr<ManagerConnection> connection);
  std::unique_ptr<ManagerConnection> connection_;
};

// The unit name of a service name.
std::string ServiceUnitName(const std::string& name);

// ---- The service's own side ----

// Whether the service manager started this process from a service unit this layer wrote (its
// marker and a notification socket are in the environment). The first call removes the marker
// from the environment, so that no child process takes itself for the service; call it before
// any child is started. Later calls return the first answer.
bool StartedAsService();

// Status reports to the manager; nothing happens outside a service.
void ReportStartPending(const std::string& text);
void ReportRunning();
void ReportStopPending();

}  // namespace platform
