// Busy clients that keep requests queued and read their replies at once must not keep the
// others from being served: with more of them than the pool has threads, a new client is still
// welcomed, and a silent session still times out, about when they would be without the load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/pool.h"
#include "support/in_process_server.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

constexpr size_t kInFlight = 4096;
constexpr size_t kEcho = 24;

// Keeps kInFlight echo requests queued at the server until told to stop: whatever replies have
// come are read in one go and as many requests sent again at once. Counts the replies.
void Hog(uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& replies,
         std::atomic<int>& ready) {
  TestClient client(port);
  if (!client.ReadWelcome()) return;
  const Bytes request = PacketBuilder(1).Build();
  Bytes burst;
  for (size_t i = 0; i < kInFlight; ++i) burst.insert(burst.end(), request.begin(), request.end());
  if (!client.Send(burst)) return;
  ++ready;
  std::vector<char> buffer(kInFlight * kEcho);
  size_t partial = 0;
  while (!stop.load()) {
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(client.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    partial += static_cast<size_t>(n);
    const size_t complete = partial / kEcho;
    partial %= kEcho;
    replies += complete;
    if (complete > 0 && !client.Send(Bytes(burst.begin(), burst.begin() + complete * kEcho))) {
      return;
    }
  }
}

TEST(Fairness, BusyPipeliningClientsLeaveRoomForOthers) {
  ServerProcess server("NetworkTimeout=1");
  ASSERT_TRUE(server.StartAndWaitReady());
  // The server's pool has one thread per core (at least two); more hogs than threads.
  const int hogs = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 6;

  TestClient silent(server.port());
  ASSERT_TRUE(silent.ReadWelcome());
  const auto silent_since = std::chrono::steady_clock::now();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replies{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < hogs; ++i) {
    threads.emplace_back(Hog, server.port(), std::cref(stop), std::ref(replies), std::ref(ready));
  }
  for (int i = 0; i < 200 && ready.load() < hogs; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ready.load(), hogs);
  std::this_thread::sleep_for(200ms);  // the hogs are in full swing
  const uint64_t before = replies.load();

  const auto connect = std::chrono::steady_clock::now();
  TestClient newcomer(server.port());
  const bool welcomed = newcomer.ReadWelcome(5s).has_value();
  const auto welcome_after = std::chrono::steady_clock::now() - connect;
  const bool ended = silent.WaitForEnd(5s);
  const auto silent_for = std::chrono::steady_clock::now() - silent_since;
  const uint64_t during = replies.load() - before;
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_GT(during, 1000u) << "the hogs were not busy";
  EXPECT_TRUE(welcomed);
  EXPECT_LT(welcome_after, 500ms);
  EXPECT_TRUE(ended);
  EXPECT_LT(silent_for, 1500ms);  // a 1 s timeout, and some room
  EXPECT_EQ(server.Stop(), 1);
}

// However much a client has queued, one callback of its session handles a bounded share of it and
// then lets the others go first: 160 requests sent at once take at least ten callbacks.
TEST(Fairness, ACallbackHandlesABoundedShare) {
  InProcessServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.ReadWelcome());
  const Bytes request = PacketBuilder(1).Build();
  Bytes burst;
  for (int i = 0; i < 160; ++i) burst.insert(burst.end(), request.begin(), request.end());
  const uint64_t before = platform::PoolCallbackCount();
  ASSERT_TRUE(client.Send(burst));
  ASSERT_TRUE(client.ReadBytes(burst.size(), 10s));
  EXPECT_GE(platform::PoolCallbackCount() - before, 10u);
}

}  // namespace
}  // namespace testing_support
