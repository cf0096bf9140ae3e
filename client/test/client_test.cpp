// The client library on its own: errors, time limits, notifications.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "client/client.h"
#include "platform/bytes.h"
#include "support/server_process.h"

namespace {

using client::Client;
using client::Error;
using testing_support::ServerProcess;
using namespace std::chrono_literals;

// Tests the client library against a real server started once per suite, and against FakeServer
// peers that misbehave on purpose. ClientTest logs in as the administrator over IPv4, IPv6 and a
// host name, and checks the refusal for a wrong password. It also checks that a notification
// arriving while a reply is awaited is counted rather than read as the reply. ClientFailures needs
// no server: silence, non-protocol bytes, a status packet in place of the welcome and a port with
// no listener must each fail Connect with the expected Error kind.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->StartAndWaitReady());
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that
  // return void.
  static Client LoggedIn() {
    auto c = Client::Connect("127.0.0.1", server_->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->LogIn(u"Admin", u"OwnerCode"));
    return std::move(*c);
  }
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, shared by every test of the suite.
  static ServerProcess* server_;
};

ServerProcess* ClientTest::server_ = nullptr;

TEST_F(ClientTest, LoginOverBothFamiliesAndTheRefusalCarriesStatusAndText) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    auto c = Client::Connect(host, server_->port());
    ASSERT_TRUE(c) << host << ": " << c.error().Describe();
    EXPECT_EQ(c->welcome().major, 5u);
    auto login = c->LogIn(u"Admin", u"OwnerCode");
    ASSERT_TRUE(login) << login.error().Describe();
    EXPECT_TRUE(login->admin());
    EXPECT_EQ(login->name, u"Admin");
  }
  auto c = Client::Connect("127.0.0.1", server_->port());
  ASSERT_TRUE(c);
  // The password differs only in letter case, so it must be refused with status 4 and the server's
  // text.
  auto wrong = c->LogIn(u"Admin", u"ownercode");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Error::Kind::Refused);
  EXPECT_EQ(wrong.error().status, 4u);
  EXPECT_EQ(wrong.error().text, "Invalid username and password combination");
}

TEST_F(ClientTest, NotificationsAreCountedWhileWaitingForRepliesAndAfterwards) {
  Client watcher = LoggedIn();
  Client editor = LoggedIn();
  const platform::Guid group = platform::NewGuid();
  // Creating a group queues a notification on the watcher's connection as well, since both are
  // logged in as Admin.
  ASSERT_TRUE(editor.CreateGroup(group, u"Notified"));
  // The watcher's next reply arrives after the notification: it is counted, not taken for the
  // reply.
  ASSERT_TRUE(watcher.WaitForNotification(5s).value());
  auto record = watcher.FetchChange();
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->kind, 17u);
  EXPECT_FALSE((*record)->more);
  auto none = watcher.FetchChange();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // status 14 is "nothing pending", not an error

  ASSERT_TRUE(editor.DeleteMacro({group}));
  // Whether the delete notification comes before or after this reply, the next wait must report it
  // and a further wait must not.
  auto groups = watcher.ListGroups();  // the notification may come before this reply
  ASSERT_TRUE(groups);
  EXPECT_TRUE(watcher.WaitForNotification(5s).value());
  EXPECT_FALSE(watcher.WaitForNotification(100ms).value());
  // Two in all: one for the group creation and one for its deletion.
  EXPECT_EQ(watcher.notifications(), 2u);
}

// A peer on a loopback port that accepts and then does what `act` says with the connection.
class FakeServer {
 public:
  // Accepts one connection on a dual-stack loopback listener and runs act on its own thread,
  // closing the connection after act returns.
  explicit FakeServer(std::function<void(int)> act) {
    port_ = testing_support::FreePort();
    listener_ = testing_support::BindDualStack(port_);
    listen(listener_, 1);
    thread_ = std::thread([this, act] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        act(fd);
        close(fd);
      }
    });
  }
  ~FakeServer() {
    // Shutting the listener down makes an accept that is still waiting return, so join does not
    // block when no client came.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int listener_;
  std::thread thread_;
};

TEST(ClientFailures, SilenceGarbageAndRefusalAreConnectionOrProtocolErrors) {
  {
    // Accepts but never sends the welcome: the time limit ends the wait.
    FakeServer silent([](int fd) {
      char byte;
      (void)recv(fd, &byte, 1, 0);  // until the client gives up and closes
    });
    // With a 300 ms limit and no welcome coming, Connect must fail as a Connection error.
    auto c = Client::Connect("127.0.0.1", silent.port(), 300ms);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::Connection);
  }
  {
    FakeServer garbage([](int fd) {
      // Bytes that are not this protocol's packet must fail as a Protocol error instead of timing
      // out.
      const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
      char byte;
      (void)recv(fd, &byte, 1, 0);
    });
    auto c = Client::Connect("127.0.0.1", garbage.port(), 2s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::Protocol);
  }
  {
    // A well-formed status reply where the welcome belongs.
    FakeServer wrong([](int fd) {
      std::byte packet[32];
      platform::WriteCursor out(packet, sizeof packet);
      // The length 32 written into the header matches the size of the buffer sent.
      PacketHeader::Write(out, 32, 0, CommandStatus);
      out.U32(0);
      out.U32(0);
      (void)send(fd, packet, sizeof packet, MSG_NOSIGNAL);
      char byte;
      (void)recv(fd, &byte, 1, 0);
    });
    auto c = Client::Connect("127.0.0.1", wrong.port(), 2s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::Protocol);
  }
  // FreePort gives a port with no listener, so the attempt is refused and reported as a Connection
  // error.
  auto refused = Client::Connect("127.0.0.1", testing_support::FreePort(), 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connection);
}

}  // namespace
