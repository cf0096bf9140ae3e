// A console stop waits for the run to finish for 10 s, but never ends the process while the
// final save is being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/server_process.h"

namespace testing_support {
namespace {

TEST(ConsoleStop, FinalSaveThatTakesLongerThanTheBoundIsWaitedFor) {
  ServerProcess server;
  // The save writes the temporary file first; as a pipe that nobody reads yet, it holds the
  // save for as long as the test wants.
  const std::string temp = server.data_file() + ".tmp";
  ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
  ASSERT_TRUE(server.StartAndWaitReady());
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  ASSERT_TRUE(server.WaitForLine("* CMVServer5 class instance destroyed"));
  EXPECT_FALSE(server.WaitExit(11s)) << "ended during the final save";
  // Let the save go on: read what it writes until it closes its end. Opened without blocking,
  // so that a server that is gone already cannot hold the test; then read blocking.
  const int reader = open(temp.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETFL, 0);
  char buffer[4096];
  while (read(reader, buffer, sizeof buffer) > 0) {
  }
  close(reader);
  EXPECT_EQ(server.WaitExit(10s), 1);
}

}  // namespace
}  // namespace testing_support
