// The server's life in a console: banner, listening, housekeeping and the orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "support/server_process.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

const std::regex kLogLine(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .*)");
// Matches the 55-asterisk rule lines of the banner once the stamp is cut off.
const std::string kStars(55, '*');

TEST(Server, StartsWithBannerAndStopsOnInterrupt) {
  ServerProcess server;
  ASSERT_TRUE(server.StartAndWaitReady());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 1);
  const auto stop_time = std::chrono::steady_clock::now() - start;
  // The loop notices a stop within one 300 ms wait; with no client there is nothing to wait for.
  EXPECT_LT(stop_time, 2s);

  const std::vector<std::string> lines = server.Lines();
  const std::vector<std::string> expected = {
      kStars,
      "* Morvane Server version 5.0.1",
      kStars,
      kStars,
      "* WSA successfully initialized, version 2.2:",
      "  Linux sockets, Running",
      "* Server socket was created and bound to port " + std::to_string(server.port()),
      kStars,
      "* Ready and waiting for connections",
      "* Exiting...",
      "* CMVServer5 class instance destroyed",
  };
  // All lines are joined so that a failed count check prints the whole output.
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  // This is an assertion rather than an expectation, so the loop never indexes past the end of
  // expected.
  ASSERT_EQ(lines.size(), expected.size()) << all;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLogLine)) << lines[i];
    // Cuts the 24-character stamp before comparing the text.
    EXPECT_EQ(lines[i].substr(24), expected[i]);
  }
}

TEST(Server, PortAlreadyTakenEndsWithThreeAfterSaving) {
  ServerProcess server;
  // Holding the port with a listening socket makes the server's own bind fail.
  const int blocker = BindDualStack(server.port());
  ASSERT_GE(blocker, 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  const RunResult r = server.Run({"-run"});
  close(blocker);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.output.find("! Cannot bind server socket to port " + std::to_string(server.port())),
            std::string::npos);
  EXPECT_EQ(r.output.find("Ready and waiting"), std::string::npos);
  // The data file exists even though binding failed.
  EXPECT_TRUE(FileExists(server.data_file()));  // the final save ran
}

TEST(Server, PortAboveSixteenBitsUsesItsLowBits) {
  ServerProcess server;
  // The port is pushed above 16 bits. For example, port 40000 is configured as 105536, and 105536
  // mod 65536 gives back 40000, the port the client connects to.
  const int configured = server.port() + 65536;
  server.WriteIni("[Main]\nNetworkTCPPort=" + std::to_string(configured) + "\n");
  ASSERT_TRUE(server.StartAndWaitReady());
  // The log line repeats the configured number, not the port actually bound.
  EXPECT_TRUE(server.WaitForLine("bound to port " + std::to_string(configured)));
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.ReadWelcome());
  }
  EXPECT_EQ(server.Stop(), 1);
}

TEST(Server, LogsIpv4ClientsAsMappedAddresses) {
  ServerProcess server;
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient v4(server.port());
    TestClient v6(server.port(), true);
    ASSERT_TRUE(v4.connected() && v6.connected());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // getsockname yields the client's own ephemeral port in network order, which the server's log
    // line must repeat.
    getsockname(v4.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_TRUE(server.WaitForLine("* Client connected from [::ffff:127.0.0.1]:" +
                                   std::to_string(ntohs(local.sin_port)) + ", session 0x"));
    EXPECT_TRUE(server.WaitForLine("* Client connected from [::1]:"));
  }
  EXPECT_EQ(server.Stop(), 1);
}

TEST(Server, SilentClientKeepsTheStopWaitingForTheGracefulPhase) {
  ServerProcess server;
  ASSERT_TRUE(server.StartAndWaitReady());
  TestClient client(server.port());
  ASSERT_TRUE(client.ReadWelcome());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // The 100 ms slack allows for timing jitter under the 3 s graceful phase.
  EXPECT_GE(took, 2900ms);  // the graceful phase waited its 3 s for the client to close
  // A zero wait only searches the lines already printed. The comparison then requires the
  // shutting-down line to come before the session-destroyed line.
  const auto shutting = server.WaitForLine(", shutting down", 0ms);
  const auto destroyed = server.WaitForLine(", session destroyed", 0ms);
  ASSERT_TRUE(shutting && destroyed);
  EXPECT_LT(*shutting, *destroyed);
}

TEST(Server, ClientThatClosesOnShutdownEndsTheGracefulPhaseEarly) {
  ServerProcess server;
  ASSERT_TRUE(server.StartAndWaitReady());
  TestClient client(server.port());
  ASSERT_TRUE(client.ReadWelcome());
  // The thread closes the client once the server ends its side, waiting at most 5 s, so the
  // graceful phase can finish early.
  std::thread closer([&] {
    if (client.WaitForEnd(5s)) client.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 1);
  // Joined before the timing check so the thread never outlives the client it uses.
  closer.join();
  // Staying under 2500 ms shows the 3 s graceful wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(server.WaitForLine(", socket gracefully closed", 0ms));
}

// A console server may hold as many sessions as the machine allows it descriptors.
TEST(Server, RaisesItsDescriptorLimitToTheHardLimit) {
  // The server inherits a soft limit below the hard one.
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  // The hard limit must exceed 256, or lowering the soft limit to 256 would prove nothing.
  ASSERT_GT(ours.rlim_max, 256u);
  rlimit lowered = ours;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess server;
  // The child inherits the lowered soft limit; the test's own limit is restored right after the
  // start.
  server.Start();
  setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_TRUE(server.WaitForLine("* Ready and waiting for connections"));
  const std::string limits = ReadFile("/proc/" + std::to_string(server.pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))")));
  // In the process's limits file, the soft and hard columns of the open-files line must now be
  // equal.
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_EQ(server.Stop(), 1);
}

}  // namespace
}  // namespace testing_support
