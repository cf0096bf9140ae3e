// The command line of MVServer5: options, texts and exit codes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/server_process.h"

namespace testing_support {
namespace {

// The full help text; every case that prints it expects these bytes exactly, including the blank
// line after the options.
constexpr char kHelp[] =
    "Morvane Server v5 Windows service. Available options are:\n"
    "  -install\n  -remove\n  -start\n  -stop\n  -restart\n  -addDefaultUser\n  -run\n\n"
    "Please note that you may need admin rights to change configuration of your PC.\n";
constexpr char kTryHelp[] = "Morvane Server v5 Windows service. Try -help for help\n";
// Printed once for each service action, so "-restart" expects it twice: once after stopping and
// once after starting.
constexpr char kNoManager[] = "Cannot open service control manager\n";

TEST(CommandLine, OptionsWithoutServer) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // Options match regardless of case ("-HELP"), need a leading dash ("/run" is unknown), and run
  // in order: an unknown one is reported, then the next still runs.
  const Case cases[] = {
      {{}, kTryHelp},
      {{"-help"}, kHelp},
      {{"-HELP"}, kHelp},
      {{"/run"}, "Unknown option: /run. Try -help for help\n"},
      {{"-bogus", "-help"}, std::string("Unknown option: -bogus. Try -help for help\n") + kHelp},
      {{"-install"}, std::string("Installing service...\n") + kNoManager},
      {{"-remove"}, std::string("Removing service...\n") + kNoManager},
      {{"-start"}, std::string("Starting service...\n") + kNoManager},
      {{"-stop"}, std::string("Stopping service...\n") + kNoManager},
      {{"-restart"},
       std::string("Stopping service...\n") + kNoManager + "Starting service...\n" + kNoManager},
      {{"-install", "-start"},
       std::string("Installing service...\n") + kNoManager + "Starting service...\n" + kNoManager},
  };
  // The user's manager of an empty runtime folder: there is none, whatever runs on this machine.
  TempDir runtime;
  // Set before the server object is made, so every run below sees the user scope and the empty
  // runtime folder.
  setenv("MVS5_SERVICE_SCOPE", "user", 1);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ServerProcess server;
  for (const Case& c : cases) {
    const RunResult r = server.Run(c.args);
    std::string shown;
    // Names the failing case in the message, e.g. "-install -start ".
    for (const auto& a : c.args) shown += a + " ";
    // Each of these ends with code 2, whether help was printed or the manager failed to open.
    EXPECT_EQ(r.exit_code, 2) << shown;
    EXPECT_EQ(r.output, c.output) << shown;
  }
  EXPECT_FALSE(FileExists(server.data_file()));  // none of them touches the store
}

TEST(CommandLine, RunOptionIsCaseInsensitive) {
  // Each spelling gets its own process, so one run's stop cannot affect the other.
  for (const char* option : {"-Run", "-RUN"}) {
    ServerProcess server;
    server.Start({option});
    EXPECT_TRUE(server.WaitForLine("* Ready and waiting for connections")) << option;
    EXPECT_EQ(server.Stop(), 1) << option;
  }
}

}  // namespace
}  // namespace testing_support
