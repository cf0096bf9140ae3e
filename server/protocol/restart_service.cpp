// RestartService (command 106).
#include "host/process_state.h"
#include "platform/module.h"
#include "platform/process.h"
#include "protocol/administration.h"

void RestartService(CMVS5ClientSession& session, const PacketHeader&) {
  if (!Process().service_mode) {
    session.SendStatus(StatusConflict, u"Server is not run as Windows service", StateLoggedIn);
    return;
  }
  // The copy stops the service, which ends this process, and starts it again; nobody waits for
  // it here.
  const std::string path = platform::ModuleFileName();
  const std::optional<int> child =
      path.empty() ? std::nullopt
                   : platform::StartProcess(path, {path, "-restart"}, {"NOTIFY_SOCKET"});
  if (!child) {
    session.SendStatus(StatusCannotRestart, u"Cannot spawn restart process", StateLoggedIn);
    return;
  }
  platform::ReapProcess(*child);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
