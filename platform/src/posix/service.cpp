// Service control through systemd's manager, over its private socket with sd-bus.
#include "platform/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
// Set by the units this layer writes: the process was started from such a unit.
constexpr char kMarker[] = "MVS5_SERVICE_UNIT";
constexpr char kScopeVariable[] = "MVS5_SERVICE_SCOPE";

bool UserScope() {
  const char* scope = std::getenv(kScopeVariable);
  return scope != nullptr && std::strcmp(scope, "user") == 0;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string UnitFolder() {
  if (!UserScope()) return "/etc/systemd/system";
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty()) config = Environment("HOME") + "/.config";
  return config + "/systemd/user";
}

// Owns a message; null when the call that should have given it failed.
struct Message {
  sd_bus_message* m = nullptr;
  explicit Message(sd_bus_message* message = nullptr) : m(message) {}
  Message(Message&& other) noexcept : m(std::exchange(other.m, nullptr)) {}
  Message& operator=(Message&&) = delete;
  ~Message() { sd_bus_message_unref(m); }
  explicit operator bool() const { return m != nullptr; }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

// What systemd would expand in the command path of ExecStart= is escaped: specifiers (%), and
// inside the quotes backslashes and quotes. Variables are not expanded in the path.
std::string QuotedCommand(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string UnitFile(const ServiceIdentity& identity) {
  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=" << identity.description << "\n"
       << "\n[Service]\n"
       << "Type=notify\n"
       << "ExecStart=" << QuotedCommand(identity.executable) << "\n"
       << "Environment=" << kMarker << "=1\n";
  // The service's own children (a restart) must ask the same manager.
  if (UserScope()) unit << "Environment=" << kScopeVariable << "=user\n";
  unit << "Restart=no\n"
          // Loading or saving the largest store the format allows takes minutes on a slow disk.
          "TimeoutStartSec=15min\n"
          "TimeoutStopSec=15min\n"
          "LimitNOFILE=524288\n"
          // The server reads and writes its files wherever its INI file says and starts a copy
          // of itself; nothing else is needed, so the rest is closed.
          "NoNewPrivileges=yes\n"
          // Files anywhere the INI file says, and a port that may be below 1024.
          "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
          "CAP_NET_BIND_SERVICE\n"
          "PrivateDevices=yes\n"
          "ProtectProc=invisible\n"
          "ProcSubset=pid\n"
          "UMask=0077\n"
          "ProtectKernelTunables=yes\n"
          "ProtectKernelModules=yes\n"
          "ProtectKernelLogs=yes\n"
          "ProtectControlGroups=yes\n"
          "ProtectClock=yes\n"
          "ProtectHostname=yes\n"
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
          "RestrictNamespaces=yes\n"
          "RestrictRealtime=yes\n"
          "RestrictSUIDSGID=yes\n"
          "LockPersonality=yes\n"
          "MemoryDenyWriteExecute=yes\n"
          "SystemCallArchitectures=native\n"
          "SystemCallFilter=@system-service\n"
          "SystemCallErrorNumber=EPERM\n"
          "\n[Install]\n"
          "WantedBy=default.target\n";
  return unit.str();
}

// Writes a new file; false when it exists or cannot be written in full.
bool WriteNewFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, content.data(), content.size()) ==
                           static_cast<ssize_t>(content.size()) &&
                       fsync(fd) == 0;
  close(fd);
  if (!written) unlink(path.c_str());
  return written;
}

bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The control group of this process in the unified hierarchy ("0::/a/b").
std::string OwnControlGroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "";
}

}  // namespace

struct ManagerConnection {
  sd_bus* bus = nullptr;
  ~ManagerConnection() { sd_bus_flush_close_unref(bus); }

  // Calls a method of the manager with arguments as sd_bus_message_append takes them (an
  // array as its count, then its items); the reply, or null.
  template <class... Args>
  Message Call(const char* method, const char* types, Args... args) {
    Error error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method, &error.e,
                           &reply, types, args...) < 0) {
      return Message();
    }
    return Message(reply);
  }

  // The object path of the unit, loading it when needed; empty when the manager refuses.
  std::string UnitPath(const std::string& unit) {
    const Message reply = Call("LoadUnit", "s", unit.c_str());
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply.m, "o", &path) < 0) return "";
    return path;
  }

  std::string Property(const std::string& path, const char* interface, const char* name) {
    Error error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, kDestination, path.c_str(), interface, name, &error.e,
                                   &value) < 0) {
      return "";
    }
    std::string out = value;
    std::free(value);
    return out;
  }

  bool Reload() { return static_cast<bool>(Call("Reload", "")); }

  // Moves this process into a transient scope unit of its own and waits until it is there.
  bool LeaveServiceGroup() {
    const std::string scope = "mvs5-control-" + std::to_string(getpid()) + ".scope";
    // Properties: the PIDs to move (an array of one), and that the scope goes when it ends.
    if (!Call("StartTransientUnit", "ssa(sv)a(sa(sv))", scope.c_str(), "fail", 2, "PIDs", "au", 1,
              static_cast<uint32_t>(getpid()), "CollectMode", "s", "inactive-or-failed", 0)) {
      return false;
    }
    const std::string before = OwnControlGroup();
    for (int i = 0; i < 100; ++i) {
      if (OwnControlGroup() != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

std::string ServiceUnitName(const std::string& name) {
  // As systemd-escape: "/" becomes "-", and every byte but letters, digits, ":", "_" and a "."
  // that does not lead becomes \xNN.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '_' || (c == '.' && i != 0)) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + ".service";
}

ServiceManager::ServiceManager(std::unique_ptr<ManagerConnection> connection)
    : connection_(std::move(connection)) {}

ServiceManager::~ServiceManager() = default;

std::unique_ptr<ServiceManager> ServiceManager::Open() {
  std::string socket = "/run/systemd/private";
  if (UserScope()) {
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return nullptr;
    socket = runtime + "/systemd/private";
  }
  auto connection = std::make_unique<ManagerConnection>();
  const std::string address = "unix:path=" + socket;
  if (sd_bus_new(&connection->bus) < 0 ||
      sd_bus_set_address(connection->bus, address.c_str()) < 0 ||
      sd_bus_start(connection->bus) < 0) {
    return nullptr;
  }
  // Connecting is allowed to anyone who can open the socket; make sure the manager answers.
  if (!connection->Call("GetDefaultTarget", "")) return nullptr;
  return std::unique_ptr<ServiceManager>(new ServiceManager(std::move(connection)));
}

bool ServiceManager::Exists(const std::string& name) {
  const std::string path = connection_->UnitPath(ServiceUnitName(name));
  if (path.empty()) return false;
  const std::string load = connection_->Property(path, kUnitInterface, "LoadState");
  return !load.empty() && load != "not-found";
}

bool ServiceManager::Create(const ServiceIdentity& identity) {
  if (identity.executable.find('\n') != std::string::npos || Exists(identity.name)) return false;
  const std::string folder = UnitFolder();
  const std::string unit = ServiceUnitName(identity.name);
  if (!MakeFolders(folder) || !WriteNewFile(folder + "/" + unit, UnitFile(identity))) {
    return false;
  }
  // Enabling reads the unit file from the disk; the reload afterwards makes the manager load it.
  return connection_->Call("EnableUnitFiles", "asbb", 1, unit.c_str(), 0, 0) &&
         connection_->Reload();
}

bool ServiceManager::Delete(const std::string& name) {
  const std::string unit = ServiceUnitName(name);
  if (!connection_->Call("DisableUnitFiles", "asb", 1, unit.c_str(), 0)) return false;
  const std::string file = UnitFolder() + "/" + unit;
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return false;
  return connection_->Reload();
}

std::optional<ServiceState> ServiceManager::Query(const std::string& name) {
  const std::string path = connection_->UnitPath(ServiceUnitName(name));
  if (path.empty()) return std::nullopt;
  const std::string state = connection_->Property(path, kUnitInterface, "ActiveState");
  if (state == "inactive" || state == "failed") return ServiceState::Stopped;
  if (state == "activating") return ServiceState::StartPending;
  if (state == "active" || state == "reloading") return ServiceState::Running;
  if (state == "deactivating") return ServiceState::StopPending;
  return std::nullopt;
}

bool ServiceManager::Start(const std::string& name) {
  return static_cast<bool>(
      connection_->Call("StartUnit", "ss", ServiceUnitName(name).c_str(), "replace"));
}

bool ServiceManager::Stop(const std::string& name) {
  const std::string unit = ServiceUnitName(name);
  const std::string path = connection_->UnitPath(unit);
  const std::string group =
      path.empty() ? "" : connection_->Property(path, kServiceInterface, "ControlGroup");
  if (!group.empty() && group == OwnControlGroup()) connection_->LeaveServiceGroup();
  return static_cast<bool>(connection_->Call("StopUnit", "ss", unit.c_str(), "replace"));
}

bool StartedAsService() {
  static const bool started = [] {
    const bool marked = std::getenv(kMarker) != nullptr && std::getenv("NOTIFY_SOCKET") != nullptr;
    unsetenv(kMarker);
    return marked;
  }();
  return started;
}

void ReportStartPending(const std::string& text) {
  sd_notify(0, ("STATUS=" + text).c_str());
}

void ReportRunning() { sd_notify(0, "READY=1\nSTATUS=Running"); }

void ReportStopPending() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }

}  // namespace platform
