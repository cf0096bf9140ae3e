/*
 * Runs a real server inside the test process. The constructor writes an INI with a free port and a
 * data file path into a temporary folder, reads it, and lets `fill` change the store. It then
 * initializes the server, starts the accept loop on a thread, and returns only once a client can
 * connect.
 */
#include "support/in_process_server.h"

#include <stdexcept>

#include "host/process_state.h"
#include "support/test_client.h"

namespace testing_support {

InProcessServer::InProcessServer(const std::function<void(CMVS5Data&)>& fill,
                                 const std::string& ini_lines)
    : port_(FreePort()) {
  settings_ = std::make_unique<CMVS5Settings>();
  settings_->ini_file_path = dir_ / "server.ini";
  WriteFile(settings_->ini_file_path, "[Main]\nNetworkTCPPort=" + std::to_string(port_) +
                                          "\nDataFile=" + (dir_ / "server.dat") + "\n" +
                                          ini_lines + "\n");
  settings_->ReadSettings();
  if (fill) fill(settings_->data);
  server_ = std::make_unique<CMVServer5>(*settings_);
  if (!server_->Initialize()) throw std::runtime_error("Initialize");
  loop_ = std::thread([this] { server_->AcceptLoop(); });
  // The loop clears the stop flag when it starts: wait until it listens before anyone may set it.
  for (int i = 0; i < 500; ++i) {
    // Polls up to 500 times at 10 ms, about 5 s in all; a connection that succeeds means the loop
    // is listening, so the stop flag may now be set safely.
    if (TestClient(port_).connected()) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the in-process server does not listen");
}

size_t InProcessServer::CachedSnapshots() {
  platform::ScopedLock guard(server_->snapshot_cache.lock, platform::LockMode::Shared);
  return server_->snapshot_cache.entries.size();
}

bool InProcessServer::WaitForCachedSnapshots(size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (CachedSnapshots() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

InProcessServer::~InProcessServer() {
  // The stop flag is set before the join so the accept loop sees it and returns; the server is
  // destroyed only after the thread using it has ended.
  Process().stop.store(true);
  loop_.join();
  server_.reset();
}

}  // namespace testing_support
