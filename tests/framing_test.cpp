// Packet framing: header assembly and validation, data parts, echo, status replies.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

#include "support/server_process.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

// One server for the whole suite: each test uses connections of its own.
class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    ASSERT_TRUE(server_->StartAndWaitReady());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 1);
    delete server_;
    server_ = nullptr;
  }
  // A client past the welcome packet.
  static TestClient Connected() {
    // A helper that returns a value can use only EXPECT here: gtest's ASSERT macros return from
    // the enclosing function and compile only in functions that return void.
    TestClient client(server_->port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.ReadWelcome());
    return client;
  }
  // Command 1 is the echo. The extension bytes are appended to the 24-byte fixed header, so the
  // header size becomes 24 plus the extension length, and the optional data part follows the
  // header.
  static Bytes Echo(Bytes extension, Bytes data = {}) {
    PacketBuilder b(1);
    b.Raw(extension.data(), extension.size());
    return b.Data(std::move(data)).Build();
  }
  static Bytes Pattern(size_t n) {
    // Byte i holds i*7+3 truncated to 8 bits: 3, 10, 17 and so on, with byte 37 holding 262 mod
    // 256 = 6. Since 7 is odd, the first 256 bytes all differ, so a copy shifted by any offset
    // below 256 never compares equal.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 7 + 3);
    return out;
  }

  static ServerProcess* server_;
};

ServerProcess* Framing::server_ = nullptr;

TEST_F(Framing, WelcomeCarriesVersionChallengeAndText) {
  TestClient a(server_->port());
  TestClient b(server_->port());
  auto wa = a.ReadWelcome();
  auto wb = b.ReadWelcome();
  ASSERT_TRUE(wa && wb);
  EXPECT_EQ(wa->major, 5u);
  EXPECT_EQ(wa->minor, 0u);
  EXPECT_EQ(wa->build, 1u);
  EXPECT_EQ(wa->text,
            u"Welcome to the second-generation Morvane Server and may the Force be with you!");
  // Each connection gets its own welcome, and the two challenges must differ from one connection
  // to the next.
  EXPECT_NE(wa->challenge, wb->challenge);
  // FILETIME of now: after 2020-01-01 and before 2100-01-01.
  EXPECT_GT(wa->filetime, 132223104000000000ULL);
  EXPECT_LT(wa->filetime, 157766880000000000ULL);
}

TEST_F(Framing, EchoCopiesTheExtensionByteForByteAndDropsTheData) {
  // The extensions are 0, 1, 37 and 1000 bytes long. At 1000 the header is 24 + 1000 = 1024, the
  // largest size HeaderSizeLimits accepts. Each round also sends a 5000-byte data part that the
  // reply must leave out.
  for (size_t extension : {size_t{0}, size_t{1}, size_t{37}, size_t{1000}}) {
    TestClient client = Connected();
    const Bytes ext = Pattern(extension);
    ASSERT_TRUE(client.Send(Echo(ext, Pattern(5000))));
    auto reply = client.Read();
    ASSERT_TRUE(reply) << extension;
    EXPECT_EQ(reply->command, 1u);
    EXPECT_EQ(reply->header_size, 24 + extension);
    EXPECT_EQ(reply->data_size, 0u);
    EXPECT_EQ(reply->reserved, 0u);
    EXPECT_EQ(Bytes(reply->header.begin() + 24, reply->header.end()), ext);
    // The next header after the dropped data part is read normally.
    ASSERT_TRUE(client.Send(Echo(Pattern(4))));
    auto second = client.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header_size, 28u);
  }
}

TEST_F(Framing, HeaderSizeLimits) {
  struct Case {
    uint32_t header_size;
    bool accepted;
  };
  for (const Case c : {Case{23, false}, Case{24, true}, Case{1024, true}, Case{1025, false}}) {
    TestClient client = Connected();
    // The log's line count before the request is passed to WaitForLine, so lines that earlier
    // cases left on the shared server cannot satisfy the waits below.
    const size_t before = server_->Lines().size();
    // For sizes above 24 the extension is padded with zeros so that the header-size field and the
    // bytes sent agree: 1024 takes 1000 zero bytes and 24 takes none.
    Bytes packet = PacketBuilder(1).Zeros(c.header_size > 24 ? c.header_size - 24 : 0).Build();
    // A header below 24 bytes cannot be made by padding, so only the header-size field is set to
    // 23 on an otherwise minimal packet.
    if (c.header_size < 24) packet = PacketBuilder(1).HeaderSize(c.header_size).Build();
    ASSERT_TRUE(client.Send(packet));
    if (c.accepted) {
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.header_size;
      EXPECT_EQ(reply->header_size, c.header_size);
    } else {
      EXPECT_TRUE(client.WaitForEnd()) << c.header_size;  // no reply, sending side shut
      // The logged size is the decimal value from the header, for example "(1025)".
      EXPECT_TRUE(server_->WaitForLine(
          ", packet header is either too small or too big (" + std::to_string(c.header_size) +
              ")",
          5s, before));
      EXPECT_TRUE(server_->WaitForLine(", shutting down", 5s, before));
    }
  }
}

TEST_F(Framing, BadMagicAndVersionAreLoggedAndAnsweredByShutdown) {
  struct Case {
    Bytes packet;
    std::string line;
  };
  // The magic is logged in eight hex digits and the version in four, both as the request carried
  // them.
  const Case cases[] = {
      {PacketBuilder(1).Magic(0x12345678).Build(), ", invalid packet magic (0x12345678)"},
      {PacketBuilder(1).Version(0x101).Build(), ", invalid packet version (0x0101)"},
  };
  for (const Case& c : cases) {
    TestClient client = Connected();
    const size_t before = server_->Lines().size();
    ASSERT_TRUE(client.Send(c.packet));
    EXPECT_TRUE(client.WaitForEnd()) << c.line;
    EXPECT_TRUE(server_->WaitForLine(c.line, 5s, before));
  }
}

// Bytes that arrive with a request after which the session takes no more, then the peer's
// close: the session ends at once instead of going round over bytes it will never read.
TEST_F(Framing, CloseAfterTheLastRequestWithBytesBehindItEndsTheSession) {
  struct Case {
    const char* name;
    // The request is built from the welcome because a login needs the challenge that this
    // connection received.
    std::function<Bytes(const Welcome&)> request;
  };
  const Case cases[] = {
      {"bad magic", [](const Welcome&) { return PacketBuilder(1).Magic(0x12345678).Build(); }},
      {"failed login",
       [](const Welcome& w) { return LoginRequest(u"Admin", u"wrong", w.challenge); }},
  };
  for (const Case& c : cases) {
    TestClient client(server_->port());
    const auto welcome = client.ReadWelcome();
    ASSERT_TRUE(welcome);
    const size_t before = server_->Lines().size();
    Bytes bytes = c.request(*welcome);
    // The 100 bytes of 0xAB after the request are bytes the session never reads, since it takes
    // nothing after a bad magic or a failed login.
    bytes.resize(bytes.size() + 100, std::byte{0xAB});
    ASSERT_TRUE(client.Send(bytes));
    // Half-closes the connection: the server sees the end of input, and both log lines must appear
    // within 5 s.
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    EXPECT_TRUE(server_->WaitForLine(", socket gracefully closed", 5s, before)) << c.name;
    EXPECT_TRUE(server_->WaitForLine(", session destroyed", 5s, before)) << c.name;
  }
}

TEST_F(Framing, HeaderDeliveredOneByteAtATime) {
  TestClient client = Connected();
  const Bytes ext = Pattern(40);
  const Bytes packet = Echo(ext);
  for (std::byte b : packet) {
    ASSERT_TRUE(client.Send(Bytes{b}));
    // The pause gives the server a separate read for most bytes, so the 24-byte fixed header and
    // the 40-byte extension are assembled over many partial reads.
    std::this_thread::sleep_for(2ms);  // one wake-up per byte, most of the time
  }
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->header.begin() + 24, reply->header.end()), ext);
}

TEST_F(Framing, ReservedWordIsIgnored) {
  TestClient client = Connected();
  // The U32 42 becomes a 4-byte extension at offset 24. The reserved word is sent as all ones, and
  // the echo reply must carry 0 there.
  ASSERT_TRUE(client.Send(PacketBuilder(1).U32(42).Reserved(0xFFFFFFFF).Build()));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reserved, 0u);
  EXPECT_EQ(reply->U32(24), 42u);
}

TEST_F(Framing, LargestDataPartIsReceived) {
  TestClient client = Connected();
  // 8388608 bytes is 8 MiB, the largest data part accepted. The read allows up to 20 s while the
  // server takes it in.
  ASSERT_TRUE(client.Send(Echo({}, Pattern(8388608))));
  auto reply = client.Read(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, 1u);
}

TEST_F(Framing, DataPartOverTheLimitIsRefusedAndTheSessionCloses) {
  TestClient client = Connected();
  // Only the header: the server must answer without reading 8 MiB it will never take.
  ASSERT_TRUE(client.Send(PacketBuilder(1).DataSize(8388609).Build()));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, 0u);
  // A status reply has a 32-byte fixed header followed by its text in UTF-16. "Macro data too big"
  // is 18 units, so the header is 32 + 36 = 68 bytes.
  EXPECT_EQ(reply->header_size, 32u + 2 * 18);
  EXPECT_EQ(reply->status(), 1u);
  EXPECT_EQ(reply->text(), u"Macro data too big");
  EXPECT_TRUE(client.WaitForEnd());
}

TEST_F(Framing, CommandsBeforeLoginAreRefused) {
  TestClient client = Connected();
  // Known and unknown commands alike get status 2 before a login, and the same session still
  // accepts an echo afterwards.
  for (uint32_t command : {0u, 2u, 5u, 7u, 100u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(client.Send(PacketBuilder(command).Build()));
    auto reply = client.Read();
    ASSERT_TRUE(reply) << command;
    EXPECT_EQ(reply->status(), 2u) << command;
    EXPECT_EQ(reply->text(), u"You must login first.");
  }
  // Still waiting for a login: echo works.
  ASSERT_TRUE(client.Send(Echo(Pattern(8))));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->command, 1u);
}

TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  TestClient client = Connected();
  Bytes burst;
  // Fifty echoes go out in one send. Each carries its index as a 4-byte extension, which the
  // replies must return in the same order.
  for (uint32_t i = 0; i < 50; ++i) {
    const Bytes one = PacketBuilder(1).U32(i).Build();
    burst.insert(burst.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(client.Send(burst));
  for (uint32_t i = 0; i < 50; ++i) {
    auto reply = client.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->U32(24), i);
  }
}

TEST_F(Framing, PeerClosingWhileAReplyIsHalfSentEndsOnlyThatSession) {
  TestClient client = Connected();
  const size_t before = server_->Lines().size();
  // Requests whose replies the client never reads, until the server's sends block.
  const Bytes request = Echo(Pattern(1000));
  Bytes burst;
  for (int i = 0; i < 64; ++i) burst.insert(burst.end(), request.begin(), request.end());
  // Send until the connection is full both ways (bounded: at most 64 MiB).
  size_t offset = 0;
  for (int rounds = 0; rounds < 1000;) {
    // MSG_DONTWAIT makes send fail instead of blocking once the buffers are full, which ends the
    // loop. MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE in the test process.
    const ssize_t n = send(client.fd(), burst.data() + offset, burst.size() - offset,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) break;
    offset += static_cast<size_t>(n);
    // Once the whole burst has gone out, the offset restarts at 0 and one round is counted.
    if (offset == burst.size()) offset = 0, ++rounds;
  }
  // Gives the server time to block in its own sends before the connection is reset.
  std::this_thread::sleep_for(200ms);
  client.Reset();
  EXPECT_TRUE(server_->WaitForLine(", session destroyed", 10s, before));
  // Another client is served as before.
  TestClient other = Connected();
  ASSERT_TRUE(other.Send(Echo(Pattern(3))));
  EXPECT_TRUE(other.Read());
}

}  // namespace
}  // namespace testing_support
