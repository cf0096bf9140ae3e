// The server as a service of a real systemd manager: the service commands, the service host, its
// log file and the restart command. Runs inside tests/service/user-manager.sh, which gives it a
// private user manager; each case has a manager of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/text.h"
#include "store/data.h"
#include "store/user_account.h"
#include "support/macro_requests.h"
#include "support/server_process.h"
#include "support/store_builder.h"
#include "support/test_client.h"
#include "support/user_manager.h"

namespace testing_support {
namespace {

// The log file as text: its byte-order mark and UTF-16LE lines.
std::string LogText(const std::string& path, bool* has_mark = nullptr) {
  const std::string bytes = ReadFile(path);
  if (has_mark != nullptr) {
    *has_mark = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  }
  std::u16string wide;
  if (bytes.size() >= 2) {
    platform::ReadCursor(bytes.data() + 2, bytes.size() - 2).Utf16((bytes.size() - 2) / 2, wide);
  }
  return platform::ToUtf8(wide);
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ever against the private manager of the test script: never the machine's own.
    ASSERT_TRUE(UnderPrivateManager()) << "run through tests/service/user-manager.sh";
  }
  void TearDown() override {
    server_.Run({"-remove"});
    if (HasFailure()) {
      std::printf("--- log file ---\n%s--- service output ---\n%s",
                  LogText(log_file()).c_str(),
                  ReadFile(std::getenv("MVS5_TEST_MANAGER_LOG")).c_str());
    }
  }

  RunResult Run(const std::vector<std::string>& args) { return server_.Run(args, 90s); }
  std::string log_file() const { return server_.executable() + ".log"; }

  // Installs and starts the service and waits until it is active.
  void StartService() {
    ASSERT_EQ(Run({"-install", "-start"}).exit_code, 2);
    ASSERT_TRUE(WaitForProperty("ActiveState", "active")) << UnitProperty("ActiveState");
  }

  ServerProcess server_;
};

TEST_F(Service, CommandsPrintTheirLines) {
  struct Step {
    std::vector<std::string> args;
    std::string output;
    std::string state_after;  // empty: not looked at
  };
  const Step steps[] = {
      {{"-start"}, "Starting service...\nCannot find service\n", ""},
      {{"-stop"}, "Stopping service...\nCannot find service\n", ""},
      {{"-remove"}, "Removing service...\nCannot find service\n", ""},
      {{"-install"}, "Installing service...\nDone\n", "inactive"},
      {{"-install"}, "Installing service...\nCannot instal service\n", "inactive"},
      {{"-stop"}, "Stopping service...\nService is not running\n", "inactive"},
      {{"-start"}, "Starting service...\nDone\n", ""},
  };
  for (const Step& step : steps) {
    const RunResult r = Run(step.args);
    EXPECT_EQ(r.exit_code, 2) << step.args[0];
    EXPECT_EQ(r.output, step.output) << step.args[0];
    if (!step.state_after.empty()) {
      EXPECT_EQ(UnitProperty("ActiveState"), step.state_after);
    }
  }
  ASSERT_TRUE(WaitForProperty("ActiveState", "active"));
  EXPECT_EQ(Run({"-start"}).output, "Starting service...\nService is already running\n");
  const RunResult stop = Run({"-stop"});
  EXPECT_EQ(stop.output, "Stopping service...\nDone\n");
  // An orderly stop ends the unit cleanly, with the run routine's result 0.
  EXPECT_EQ(UnitProperty("ActiveState"), "inactive");
  EXPECT_EQ(UnitProperty("Result"), "success");
  EXPECT_EQ(UnitProperty("ExecMainStatus"), "0");
}

TEST_F(Service, InstallWritesAnEnabledUnitThatRunsTheExecutable) {
  ASSERT_EQ(Run({"-install"}).output, "Installing service...\nDone\n");
  EXPECT_EQ(UnitProperty("UnitFileState"), "enabled");
  EXPECT_EQ(UnitProperty("Type"), "notify");
  EXPECT_EQ(UnitProperty("Description"),
            "Morvane Server allows several Morvane clients to share their macros over the "
            "network.");
  const std::string exec = UnitProperty("ExecStart");
  EXPECT_NE(exec.find("path=" + server_.executable() + " "), std::string::npos) << exec;
  EXPECT_NE(exec.find("argv[]=" + server_.executable() + " ;"), std::string::npos) << exec;
}

TEST_F(Service, RemoveStopsARunningServiceFirst) {
  StartService();
  const RunResult r = Run({"-remove"});
  EXPECT_EQ(r.output, "Removing service...\nStopping service...\nDone\nDone\n");
  EXPECT_EQ(UnitProperty("LoadState"), "not-found");
  EXPECT_EQ(Run({"-start"}).output, "Starting service...\nCannot find service\n");
}

TEST_F(Service, ActiveOnlyOnceItListens) {
  ASSERT_EQ(Run({"-install", "-start"}).exit_code, 2);
  // The first moment the manager calls the service active, it takes connections.
  std::string state;
  for (int i = 0; i < 2000 && (state = UnitProperty("ActiveState")) != "active"; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(state, "active");
  TestClient client(server_.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.ReadWelcome());
}

TEST_F(Service, PortTakenStopsWithExitStatusThree) {
  const int taken = BindDualStack(server_.port());
  ASSERT_GE(taken, 0);
  ASSERT_EQ(Run({"-install", "-start"}).exit_code, 2);
  EXPECT_TRUE(WaitForProperty("ActiveState", "failed"));
  close(taken);
  EXPECT_EQ(UnitProperty("ExecMainStatus"), "3");
  EXPECT_NE(LogText(log_file()).find("! Cannot bind server socket to port " +
                                     std::to_string(server_.port())),
            std::string::npos);
}

TEST_F(Service, EveryStartWritesANewLogFile) {
  StartService();
  ASSERT_EQ(Run({"-stop"}).output, "Stopping service...\nDone\n");
  bool mark = false;
  const std::string first = LogText(log_file(), &mark);
  EXPECT_TRUE(mark);
  EXPECT_NE(first.find("* Morvane Server version"), std::string::npos);
  EXPECT_NE(first.find("* Exiting..."), std::string::npos);
  ASSERT_EQ(Run({"-start"}).exit_code, 2);
  ASSERT_TRUE(WaitForProperty("ActiveState", "active"));
  const std::string second = LogText(log_file(), &mark);
  EXPECT_TRUE(mark);
  EXPECT_EQ(second.find("* Exiting..."), std::string::npos);  // the first run's lines are gone
  // Each line: the time stamp, the text, one line feed.
  EXPECT_EQ(second.find("\r"), std::string::npos);
  EXPECT_EQ(second.substr(0, 2), "20");
  EXPECT_NE(second.find("* Ready and waiting for connections\n"), std::string::npos);
}

TEST_F(Service, StopSavesTheStore) {
  StartService();
  {
    TestClient admin = LoggedIn(server_.port(), u"Admin");
    ASSERT_EQ(Ask(admin, CreateGroupRequest(TestGuid(7), u"Saved on stop")).status(), 0u);
  }
  ASSERT_EQ(Run({"-stop"}).output, "Stopping service...\nDone\n");
  CMVS5Data data;
  ASSERT_TRUE(data.Load(server_.data_file()));
  ASSERT_NE(data.FindGroup(TestGuid(7)), nullptr);
  EXPECT_EQ(data.FindGroup(TestGuid(7))->name(), u"Saved on stop");
}

// Runs `ask`, which must have the server restart itself through command 106, and checks that a
// new server process becomes active and takes logins.
void ExpectRestartedBy(const std::function<void()>& ask) {
  const std::string first_pid = UnitProperty("MainPID");
  ask();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end &&
         (UnitProperty("ActiveState") != "active" || UnitProperty("MainPID") == first_pid)) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(UnitProperty("ActiveState"), "active");
  EXPECT_NE(UnitProperty("MainPID"), first_pid);
}

TEST_F(Service, RestartCommandRestartsTheService) {
  StartService();
  ExpectRestartedBy([&] {
    TestClient admin = LoggedIn(server_.port(), u"Admin");
    const Packet reply = Ask(admin, PacketBuilder(106).Build());
    EXPECT_EQ(reply.command, 0u);
    EXPECT_EQ(reply.status(), 0u);
    EXPECT_TRUE(admin.WaitForEnd(30s));  // the old server closes the session when it stops
  });
  TestClient again = LoggedIn(server_.port(), u"Admin");
  EXPECT_EQ(Ask(again, PacketBuilder(5).Build()).command, 6u);
}

TEST_F(Service, CommandLineToolRestartsTheService) {
  StartService();
  ExpectRestartedBy([&] {
    const std::string out = Shell("MVS5_PASSWORD=OwnerCode '" MVS5CTL_PATH "' --port " +
                                  std::to_string(server_.port()) + " restart; echo \"exit $?\"");
    EXPECT_EQ(out, "restart started\nexit 0\n");
  });
}

TEST_F(Service, RestartOptionStopsAndStarts) {
  StartService();
  const std::string first_pid = UnitProperty("MainPID");
  const RunResult r = Run({"-restart"});
  EXPECT_EQ(r.output, "Stopping service...\nDone\nStarting service...\nDone\n");
  ASSERT_TRUE(WaitForProperty("ActiveState", "active"));
  EXPECT_NE(UnitProperty("MainPID"), first_pid);
}

// What systemd would expand in a unit's command line must reach the service as it stands.
TEST_F(Service, ExecutableInAFolderWithBlanksPercentAndDollar) {
  const std::string folder = server_.dir() / "a %n folder $HOME";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string executable = folder + "/MVServer5";
  ASSERT_EQ(Shell("cp '" + server_.executable() + "' '" + executable + "' && echo ok"), "ok\n");
  WriteFile(executable + ".ini", "[Main]\nNetworkTCPPort=" + std::to_string(server_.port()) + "\n");
  const auto run = [&](const std::string& option) {
    return Shell("'" + executable + "' " + option);
  };
  ASSERT_EQ(run("-install -start"), "Installing service...\nDone\nStarting service...\nDone\n");
  ASSERT_TRUE(WaitForProperty("ActiveState", "active")) << UnitProperty("ActiveState");
  EXPECT_NE(LogText(executable + ".log").find("* Ready and waiting for connections"),
            std::string::npos);
  EXPECT_EQ(run("-remove"), "Removing service...\nStopping service...\nDone\nDone\n");
}

// The manager may ask a service to stop while it still loads its store; the request is not lost.
TEST_F(Service, StopWhileLoadingEndsTheService) {
  {
    StoreBuilder store;
    store.User(u"Admin", u"OwnerCode", UserAdmin);
    CMVS5MacroGroup& group = store.Group(TestGuid(1), u"Big", GroupOpen);
    const std::string content(1000, 'x');
    for (uint32_t i = 0; i < 150000; ++i) {
      platform::Guid g = TestGuid(2);
      std::memcpy(g.bytes.data() + 8, &i, sizeof i);
      store.Macro(group, g, content);
    }
    ASSERT_TRUE(store.SaveTo(server_.data_file()));
  }
  ASSERT_EQ(Run({"-install", "-start"}).exit_code, 2);
  ASSERT_TRUE(WaitForProperty("ActiveState", "activating", 5s));
  // The log file is made right before the store is loaded.
  for (int i = 0; i < 500 && !FileExists(log_file()); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(UnitProperty("ActiveState"), "activating") << "loaded before the stop was sent";
  EXPECT_EQ(Shell("timeout 60 systemctl --user stop '" + std::string(kServiceUnit) + "' && echo stopped"),
            "stopped\n");
  EXPECT_EQ(UnitProperty("ActiveState"), "inactive");
  EXPECT_EQ(UnitProperty("Result"), "success");
  EXPECT_NE(LogText(log_file()).find("* Exiting..."), std::string::npos);
}

}  // namespace
}  // namespace testing_support
