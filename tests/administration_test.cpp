// Administration commands: the account and session list, adding, changing and deleting accounts
// with every refusal in its order, ending sessions, the restart request in console mode, and
// the refusal of all of them to users who are not administrators.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/bytes.h"
#include "store/macro_group.h"
#include "store/user_account.h"
#include "support/in_process_server.h"
#include "support/macro_requests.h"
#include "support/server_process.h"
#include "support/store_builder.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

// Runs the administration commands (100 to 106) against a live server over its socket and checks
// each reply, each refusal status and text, and what is stored afterwards by listing the accounts
// again. Request builders write the account record that SetUser reads after the 24-byte header:
// UID, flags, seed, two unit counts, the name, then the scrambled password. List parses a list
// reply into accounts and sessions and is the source of truth for most checks. Session and LogIn
// keep a connection together with its login reply, whose fields give the UID, the session number
// and the rights. The Administration fixture shares one server among tests that touch only their
// own accounts; the other tests start a server of their own.
constexpr char16_t kBadSize[] = u"Invalid packet header size";
constexpr char16_t kEmpty[] = u"Username and password cannot be empty";
constexpr char16_t kExists[] = u"User already exists";
constexpr char16_t kNoUid[] = u"User UID not found";
constexpr char16_t kDeleteSelf[] = u"Cannot delete current user";
constexpr char16_t kNoUser[] = u"User with specified UID not found";
constexpr char16_t kKillSelf[] = u"Cannot kill current session";
constexpr char16_t kNoSession[] = u"Session with specified UID not found";
constexpr char16_t kNotService[] = u"Server is not run as Windows service";
constexpr char16_t kAdminOnly[] = u"Admin rights are required to perform this command";
constexpr char16_t kBadLogin[] = u"Invalid username and password combination";

using Address = std::array<uint8_t, 16>;
constexpr Address kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
constexpr Address kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The password scrambling as clients do it, written out here so that the server's own
// implementation is checked against it rather than against itself.
std::u16string Scrambled(uint32_t seed, std::u16string text) {
  // The mask comes from bits 5 to 20 of the seed. Each unit is XORed with it and the mask then
  // moves on by a fixed step, so unit i depends on its position. XOR undoes itself, so the same
  // call with the same seed unscrambles, which is how List recovers passwords.
  auto mask = static_cast<uint16_t>((seed >> 5) ^ 0x3A9C);
  for (char16_t& unit : text) {
    unit = static_cast<char16_t>(unit ^ mask);
    mask = static_cast<uint16_t>(mask + 0x5F27);
  }
  return text;
}

// An add (102) or update (103) request with the password scrambled with `seed`.
Bytes SetUserRequest(uint32_t command, uint32_t uid, uint32_t flags, std::u16string_view name,
                     std::u16string_view password, uint32_t seed = 0x5EED1234) {
  // The counts are in UTF-16 units, not bytes. The name goes out plain and only the password is
  // scrambled.
  return PacketBuilder(command)
      .U32(uid)
      .U32(flags)
      .U32(seed)
      .U32(static_cast<uint32_t>(name.size()))
      .U32(static_cast<uint32_t>(password.size()))
      .Utf16(name)
      .Utf16(Scrambled(seed, std::u16string(password)))
      .Build();
}
Bytes AddUser(std::u16string_view name, std::u16string_view password, uint32_t flags = 0) {
  return SetUserRequest(102, 0, flags, name, password);
}
Bytes UpdateUser(uint32_t uid, std::u16string_view name, std::u16string_view password,
                 uint32_t flags = 0) {
  return SetUserRequest(103, uid, flags, name, password);
}
// A UserRecord header with the given counts followed by `bytes` bytes of names.
Bytes CountedRequest(uint32_t command, uint32_t n, uint32_t p, size_t bytes) {
  // The counts need not match the bytes that follow, which lets the tests send counts that claim
  // more or less than the header holds.
  return PacketBuilder(command).U32(0).U32(0).U32(0).U32(n).U32(p).Zeros(bytes).Build();
}
// Cuts a packet (or pads it with zero bytes) to `size` bytes and makes that its header size.
Bytes WithHeaderSize(Bytes packet, uint32_t size) {
  packet.resize(size);
  // Offset 8 is the header size that request_bytes reads. Rewriting it makes the server take the
  // cut or padded bytes as the whole header.
  platform::StoreU32(packet.data() + 8, size);
  return packet;
}
// A request without data part made `by` bytes longer or shorter.
Bytes Longer(Bytes packet, int by) {
  // Only meant for requests without a data part. A negative `by` drops trailing bytes of the
  // record, and a positive one appends zero bytes.
  const auto size = static_cast<uint32_t>(static_cast<int>(packet.size()) + by);
  return WithHeaderSize(std::move(packet), size);
}
Bytes DeleteUserRequest(uint32_t uid) { return PacketBuilder(104).U32(uid).Build(); }
Bytes KillRequest(uint32_t number) { return PacketBuilder(105).U32(number).Build(); }

struct Account {
  uint32_t uid, flags;
  std::u16string name, password;
  friend bool operator==(const Account&, const Account&) = default;
};

struct ListedAccount {
  // List fills `password` by unscrambling `scrambled` with `seed`, so two listings compare equal
  // even when they were sent with different seeds.
  Account account;  // the password unscrambled
  uint32_t seed;
  std::u16string scrambled;
};

struct SessionEntry {
  uint32_t number;
  Address address;
  std::array<uint32_t, 3> version;
  uint32_t uid;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

struct Listing {
  std::vector<ListedAccount> accounts;
  std::vector<SessionEntry> sessions;
  std::vector<Account> Plain() const {
    std::vector<Account> out;
    for (const ListedAccount& a : accounts) out.push_back(a.account);
    return out;
  }
};

// Sends a list request and reads the reply, checking its frame; nullopt when it is not a well
// formed list reply whose data part holds exactly what its counts say.
std::optional<Listing> List(TestClient& admin, const Bytes& request = PacketBuilder(100).Build()) {
  // A refusal comes back as some other command carrying a status. That is reported as a failure
  // and yields nullopt, so callers can just ASSERT on the optional.
  const Packet reply = Ask(admin, request);
  if (reply.command != 101) {
    ADD_FAILURE() << "list reply is command " << reply.command << ", status " << reply.status();
    return std::nullopt;
  }
  // A list reply has a 36-byte header: the 24 common bytes, then a word the test expects to be 2,
  // then the account count at 28 and the session count at 32.
  EXPECT_EQ(reply.header_size, 36u);
  EXPECT_EQ(reply.U32(24), 2u);
  Listing out;
  platform::ReadCursor c(reply.data);
  // Each record is UID, flags, seed, name count and password count, then the two strings. A record
  // that runs past the data part stops the parse rather than reading on.
  for (uint32_t i = 0; i < reply.U32(28); ++i) {
    ListedAccount a{};
    uint32_t n = 0, p = 0;
    if (!(c.U32(a.account.uid) && c.U32(a.account.flags) && c.U32(a.seed) && c.U32(n) && c.U32(p) &&
          c.Utf16(n, a.account.name) && c.Utf16(p, a.scrambled))) {
      ADD_FAILURE() << "user record " << i << " runs past the data part";
      return std::nullopt;
    }
    a.account.password = Scrambled(a.seed, a.scrambled);
    out.accounts.push_back(std::move(a));
  }
  // A session entry is 36 bytes: the number, a 16-byte address, three version words and the UID of
  // the logged-in account.
  for (uint32_t i = 0; i < reply.U32(32); ++i) {
    SessionEntry e{};
    if (!(c.U32(e.number) && c.Copy(e.address.data(), 16) && c.U32(e.version[0]) &&
          c.U32(e.version[1]) && c.U32(e.version[2]) && c.U32(e.uid))) {
      ADD_FAILURE() << "session entry " << i << " runs past the data part";
      return std::nullopt;
    }
    out.sessions.push_back(e);
  }
  // Bytes left over after the counted entries mean the counts and the data part disagree, and that
  // counts as a malformed reply.
  if (c.remaining() != 0) {
    ADD_FAILURE() << c.remaining() << " bytes after the last session entry";
    return std::nullopt;
  }
  return out;
}

std::vector<Account> Accounts(TestClient& admin) {
  const std::optional<Listing> listing = List(admin);
  // On a failed listing this returns an empty vector, which makes any comparison with the expected
  // accounts fail loudly.
  return listing ? listing->Plain() : std::vector<Account>{};
}

std::optional<Account> FindAccount(TestClient& admin, std::u16string_view name) {
  for (const Account& a : Accounts(admin)) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

// The stored flags of the account with that name; 0xDEADBEEF when there is none.
uint32_t FlagsOf(TestClient& admin, std::u16string_view name) {
  const std::optional<Account> account = FindAccount(admin, name);
  // The sentinel is not a flag combination the server can store after masking, so a missing
  // account never passes for one that was found.
  return account ? account->flags : 0xDEADBEEF;
}

// The session answers an echo.
bool Alive(TestClient& client) { return Ask(client, PacketBuilder(1).Build(), 5s).command == 1; }

// The server ends the connection without sending anything more: end of stream or a reset.
bool Ended(TestClient& client) {
  pollfd p{client.fd(), POLLIN, 0};
  // The wait is five seconds; a timeout returns false. A read of zero bytes (orderly close) or an
  // error (reset) both count as ended, and any byte that does arrive means the session is still
  // talking.
  if (poll(&p, 1, 5000) <= 0) return false;
  char byte;
  return recv(client.fd(), &byte, 1, 0) <= 0;
}

// A logged-in connection with its login reply.
struct Session {
  TestClient client;
  Packet reply;
  // Offsets into the login reply (command 4): 100 is the account UID, 104 the session number and
  // 24 the rights, which the tests expect to be the stored flags with 8 added.
  uint32_t uid() const { return reply.U32(100); }
  uint32_t number() const { return reply.U32(104); }
  uint32_t rights() const { return reply.U32(24); }
};

// A failed login is a test failure.
Session LogIn(uint16_t port, std::u16string_view name, std::u16string_view password,
              bool ipv6 = false, std::array<uint32_t, 3> version = {5, 0, 68}) {
  // The login failure is reported through EXPECT, so the test goes on with an empty reply and
  // later checks fail on it.
  Session s{TestClient(port, ipv6), {}};
  std::optional<Packet> reply = s.client.Login(name, password, version);
  EXPECT_TRUE(reply && reply->command == 4) << "login failed";
  if (reply) s.reply = std::move(*reply);
  return s;
}

// The reply to a login attempt on a new connection: command 4 or a status.
Packet TryLogin(uint16_t port, std::u16string_view name, std::u16string_view password) {
  TestClient client(port);
  std::optional<Packet> reply = client.Login(name, password);
  if (reply) return *reply;
  Packet none{};
  // A connection that gave no reply at all gets this command value. It matches neither 4 nor any
  // status, so comparisons with a successful login fail.
  none.command = 0xFFFFFFFF;
  return none;
}

bool Start(ServerProcess& server, StoreBuilder& store) {
  // The store file must be written before the process starts, because the server loads it at
  // startup.
  return store.SaveTo(server.data_file()) && server.StartAndWaitReady();
}

// One server for the commands whose cases do not disturb each other: every test adds and
// changes only accounts of its own.
class Administration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    StoreBuilder store;
    // UIDs come from StoreBuilder in the order users are added. The tests keep them instead of
    // assuming values, and "boss" is a second administrator whose UID no test needs.
    admin_uid_ = store.User(u"Admin", u"OwnerCode", UserAdmin);
    bob_uid_ = store.User(u"bob", u"pw", 0);
    carl_uid_ = store.User(u"carl", u"pw", 0);
    store.User(u"boss", u"pw", UserAdmin);
    ASSERT_TRUE(Start(*server_, store));
  }
  static void TearDownTestSuite() {
    // Stop's result is compared with 1 in every test that stops a server.
    EXPECT_EQ(server_->Stop(), 1);
    delete server_;
  }
  static uint16_t port() { return server_->port(); }
  static TestClient As(const char16_t* name) { return LoggedIn(port(), name); }

  static ServerProcess* server_;
  static uint32_t admin_uid_, bob_uid_, carl_uid_;
};

ServerProcess* Administration::server_ = nullptr;
uint32_t Administration::admin_uid_ = 0;
uint32_t Administration::bob_uid_ = 0;
uint32_t Administration::carl_uid_ = 0;

TEST(AdministrationList, OnlyAdministratorSeesAccountsAndItsOwnSession) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  store.User(u"bob", u"b0b pass", 0);
  // After "gone" is removed, UIDs 1, 2, 4 and 5 remain, and the expected list below shows that the
  // gap is kept and that the order is the order of adding.
  const uint32_t gone = store.User(u"gone", u"x", 0);
  // This password mixes non-ASCII units, U+FFFF and a control unit, so the per-unit scrambling is
  // tested beyond plain ASCII.
  store.User(u"carl", u"\u00e7arl \u4e2d\u6587 \uFFFF\u0001 a longer password, 42",
             UserNoGroupCreate);
  store.User(u"boss", u"B", UserAdmin);
  ASSERT_TRUE(store.data.RemoveUser(gone));  // a gap in the UIDs; the order stays
  ASSERT_TRUE(Start(server, store));
  const std::vector<Account> accounts = {
      {1, UserAdmin, u"Admin", u"OwnerCode"},
      {2, 0, u"bob", u"b0b pass"},
      {4, UserNoGroupCreate, u"carl", u"\u00e7arl \u4e2d\u6587 \uFFFF\u0001 a longer password, 42"},
      {5, UserAdmin, u"boss", u"B"},
  };

  struct Case {
    const char* what;
    bool ipv6;
    std::array<uint32_t, 3> version;
    Address address;
  };
  const Case cases[] = {
      {"IPv4, oldest version", false, {5, 0, 68}, kMappedLoopback},
      {"IPv6, newer version", true, {6, 1, 70}, kIpv6Loopback},
  };
  for (const Case& c : cases) {
    // The log line count is taken before the case, so the wait for destroyed sessions below only
    // counts lines this case produced.
    const size_t before = server.Lines().size();
    {
      // Neither a session still waiting for its login nor one whose login failed is listed.
      TestClient waiting(server.port());
      ASSERT_TRUE(waiting.ReadWelcome());
      TestClient failed(server.port());
      const std::optional<Packet> refused = failed.Login(u"bob", u"wrong");
      ASSERT_TRUE(refused);
      ASSERT_EQ(refused->status(), 4u);
      Session admin = LogIn(server.port(), u"Admin", u"OwnerCode", c.ipv6, c.version);

      const std::optional<Listing> listing = List(admin.client);
      ASSERT_TRUE(listing) << c.what;
      EXPECT_EQ(listing->Plain(), accounts) << c.what;
      // The address is the peer as the server sees it: an IPv4 client appears as an IPv4-mapped
      // IPv6 address, and an IPv6 client as ::1.
      const SessionEntry own{admin.number(), c.address, c.version, admin.uid()};
      EXPECT_EQ(listing->sessions, std::vector<SessionEntry>{own}) << c.what;
      // The login reply carries the same 16-byte address at offset 108 as the session entry does.
      EXPECT_EQ(std::memcmp(admin.reply.header.data() + 108, c.address.data(), 16), 0) << c.what;

      // Whatever a list request carries in its extension and data part is passed over.
      const Bytes padded = PacketBuilder(100).Zeros(40).Data(Bytes(100, std::byte{0xAB})).Build();
      const std::optional<Listing> again = List(admin.client, padded);
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->Plain(), accounts) << c.what;
      EXPECT_EQ(again->sessions, std::vector<SessionEntry>{own}) << c.what;
      EXPECT_TRUE(Alive(admin.client)) << c.what;
    }
    // The next case again wants the administrator alone.
    size_t from = before;
    // Three sessions were opened in the block (waiting, failed and admin). All three must be
    // destroyed before the next case, or a late one could still be listed there.
    for (int i = 0; i < 3; ++i) {
      const std::optional<size_t> at = server.WaitForLine(", session destroyed", 5s, from);
      ASSERT_TRUE(at) << c.what;
      from = *at + 1;
    }
  }
  EXPECT_EQ(server.Stop(), 1);
}

TEST_F(Administration, ListScramblesEachPasswordWithAFreshSeed) {
  TestClient admin = As(u"Admin");
  // Two listings in a row give each account a new seed, yet both unscramble to the same account.
  const std::optional<Listing> first = List(admin), second = List(admin);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->accounts.size(), second->accounts.size());
  ASSERT_GE(first->accounts.size(), 4u);
  for (size_t i = 0; i < first->accounts.size(); ++i) {
    const ListedAccount &a = first->accounts[i], &b = second->accounts[i];
    EXPECT_EQ(a.account, b.account) << i;  // both unscramble to the same password
    EXPECT_NE(a.seed, b.seed) << i;
    // The mask only uses bits 5 to 20 of the seed. Seeds 0x20 and 0x21, for example, differ only
    // in bit 0, give the same mask and thus the same scrambled text, so in that case only the
    // seeds themselves are required to differ.
    if ((((a.seed ^ b.seed) >> 5) & 0xFFFF) != 0) {  // otherwise both seeds give one mask
      EXPECT_NE(a.scrambled, b.scrambled) << i;
    }
  }
  // Only the first two accounts are pinned. Other tests in the suite append accounts, and the test
  // order is not fixed.
  EXPECT_EQ(first->accounts[0].account, (Account{admin_uid_, UserAdmin, u"Admin", u"OwnerCode"}));
  EXPECT_EQ(first->accounts[1].account, (Account{bob_uid_, 0, u"bob", u"pw"}));
}

TEST_F(Administration, SetUserFailuresInTheirOrder) {
  TestClient admin = As(u"Admin");
  const std::vector<Account> before = Accounts(admin);
  struct Case {
    const char* what;
    Bytes request;
    uint32_t status;
    const char16_t* text;
  };
  // Both base requests are valid: "fresh" is unused and carl_uid_ exists. Each case below breaks
  // exactly one thing in them, so the refusal must come from that one thing.
  const Bytes add = AddUser(u"fresh", u"pw"), update = UpdateUser(carl_uid_, u"fresh", u"pw");
  // The order of checks in SetUser shows here. Size comes first (a bad size wins over an empty
  // name or a taken name), then empty strings, then name clashes during the scan, and "UID not
  // found" only after the scan is done. An unknown UID with a taken name therefore gets "already
  // exists".
  const Case cases[] = {
      {"102, header 24", PacketBuilder(102).Build(), 1, kBadSize},
      {"103, header 24", PacketBuilder(103).Build(), 1, kBadSize},
      {"102, header 40", WithHeaderSize(add, 40), 1, kBadSize},
      {"102, header 43", WithHeaderSize(add, 43), 1, kBadSize},
      {"103, header 40", WithHeaderSize(update, 40), 1, kBadSize},
      {"102, one byte too many", Longer(add, 1), 1, kBadSize},
      {"102, one byte too few", Longer(add, -1), 1, kBadSize},
      {"103, one byte too many", Longer(update, 1), 1, kBadSize},
      {"103, one byte too few", Longer(update, -1), 1, kBadSize},
      {"n 0x80000000, p 0", CountedRequest(102, 0x80000000, 0, 0), 1, kBadSize},
      {"n 0x80000000, p 0x80000000", CountedRequest(102, 0x80000000, 0x80000000, 0), 1, kBadSize},
      {"n 0x7FFFFFFF, p 1", CountedRequest(102, 0x7FFFFFFF, 1, 0), 1, kBadSize},
      {"n 0xFFFFFFFF, p 1", CountedRequest(103, 0xFFFFFFFF, 1, 0), 1, kBadSize},
      {"n 0x80000000, p 1, 2 bytes", CountedRequest(102, 0x80000000, 1, 2), 1, kBadSize},
      {"empty name", AddUser(u"", u"pw"), 9, kEmpty},
      {"empty password", AddUser(u"fresh", u""), 9, kEmpty},
      {"both empty", AddUser(u"", u""), 9, kEmpty},
      {"103, empty password", UpdateUser(carl_uid_, u"carl", u""), 9, kEmpty},
      {"empty name, header one too big", Longer(AddUser(u"", u"pw"), 1), 1, kBadSize},
      {"taken name, header one too small", Longer(AddUser(u"bob", u"pw"), -1), 1, kBadSize},
      {"taken name, empty password", AddUser(u"bob", u""), 9, kEmpty},
      {"taken name", AddUser(u"bob", u"new"), 9, kExists},
      {"the administrator's name", AddUser(u"Admin", u"new"), 9, kExists},
      {"102 ignores the UID of a taken name", SetUserRequest(102, bob_uid_, 0, u"bob", u"new"), 9,
       kExists},
      {"103, unknown UID", UpdateUser(999, u"fresh", u"pw"), 9, kNoUid},
      {"103, UID 0", UpdateUser(0, u"fresh", u"pw"), 9, kNoUid},
      {"103, unknown UID, taken name", UpdateUser(999, u"bob", u"pw"), 9, kExists},
      {"103, unknown UID, empty name", UpdateUser(999, u"", u"pw"), 9, kEmpty},
      {"103, renaming to another account's name", UpdateUser(carl_uid_, u"bob", u"new"), 9,
       kExists},
      {"103, renaming to the administrator's name", UpdateUser(carl_uid_, u"Admin", u"new"), 9,
       kExists},
  };
  for (const Case& c : cases) {
    ExpectStatus(Ask(admin, c.request), c.status, c.text, c.what);
    ASSERT_TRUE(Alive(admin)) << c.what;
  }
  // None of the refused requests may leave a trace: the same accounts, and the old passwords still
  // log in.
  EXPECT_EQ(Accounts(admin), before);
  EXPECT_EQ(TryLogin(port(), u"bob", u"pw").command, 4u);
  EXPECT_EQ(TryLogin(port(), u"carl", u"pw").command, 4u);
}

TEST_F(Administration, AddedAccountsGetTheNextUidsAndLogIn) {
  TestClient admin = As(u"Admin");
  uint32_t highest = 0;
  for (const Account& a : Accounts(admin)) highest = std::max(highest, a.uid);

  // 102 ignores the UID it is sent; a name that differs only in case is a new one.
  const std::u16string password = u"p\u00e4ss \u4e2d\U0001F600";
  // Seed 0xFFFFFFFF and then seed 0 use the extremes of the seed range. The password holds a
  // surrogate pair, so the round trip is checked unit by unit.
  ExpectStatus(Ask(admin, SetUserRequest(102, bob_uid_, 0, u"dave", password, 0xFFFFFFFF)), 0, u"",
               "dave");
  // Names are compared unit by unit as stored, so "BOB" is a different account from "bob".
  ExpectStatus(Ask(admin, SetUserRequest(102, 0, 0, u"BOB", u"upper", 0)), 0, u"", "BOB");

  const std::optional<Account> dave = FindAccount(admin, u"dave");
  ASSERT_TRUE(dave);
  EXPECT_GT(dave->uid, highest);
  EXPECT_EQ(*dave, (Account{dave->uid, 0, u"dave", password}));
  const std::optional<Account> upper = FindAccount(admin, u"BOB");
  ASSERT_TRUE(upper);
  // UIDs count up from the highest given so far: dave is above every listed UID, and the next add
  // gets dave's UID plus one.
  EXPECT_EQ(upper->uid, dave->uid + 1);
  EXPECT_EQ(Accounts(admin).back(), *upper);  // appended

  Session d = LogIn(port(), u"dave", password);
  EXPECT_EQ(d.uid(), dave->uid);
  EXPECT_EQ(d.rights(), 8u);
  Session b = LogIn(port(), u"BOB", u"upper");
  EXPECT_EQ(b.uid(), upper->uid);
  Session original = LogIn(port(), u"bob", u"pw");
  EXPECT_EQ(original.uid(), bob_uid_);
  // "BOB" must not fall back to bob's password: a login checks the password of the account with
  // exactly that name.
  EXPECT_EQ(TryLogin(port(), u"BOB", u"pw").status(), 4u);
}

TEST_F(Administration, StoredFlagsAndTheRightsOfTheNextLogin) {
  TestClient admin = As(u"Admin");
  struct Case {
    uint32_t requested, stored;
  };
  // Each expected value is the requested flags kept to UserAdmin and UserNoGroupCreate, with
  // UserNoGroupCreate dropped whenever UserAdmin stays. The high bits in the last three cases are
  // cleared.
  const Case cases[] = {
      {0, 0},
      {UserAdmin, UserAdmin},
      {UserNoGroupCreate, UserNoGroupCreate},
      {3, UserAdmin},  // an administrator may always create groups
      {6, UserNoGroupCreate},
      {0xFFFFFFFC, 0},
      {0x80000001, UserAdmin},
      {0xFFFFFFFE, UserNoGroupCreate},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string what = "flags " + std::to_string(c.requested);
    // The suffix letter keeps names unique per case, because the shared server keeps every account
    // added here.
    const std::u16string added = u"added" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    const std::u16string updated = u"updated" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    ++i;
    ExpectStatus(Ask(admin, AddUser(added, u"pw", c.requested)), 0, u"", what);
    // The second account starts with flags that differ from the expected result, so the update to
    // c.requested really has to change them rather than leave them as they were.
    ExpectStatus(Ask(admin, AddUser(updated, u"pw", c.stored == 0 ? 1 : 0)), 0, u"", what);
    const std::optional<Account> target = FindAccount(admin, updated);
    ASSERT_TRUE(target) << what;
    ExpectStatus(Ask(admin, UpdateUser(target->uid, updated, u"pw", c.requested)), 0, u"", what);

    // Adding (102) and updating (103) must store the same flags, and a new login must get them
    // back as its rights.
    for (const std::u16string& name : {added, updated}) {
      EXPECT_EQ(FlagsOf(admin, name), c.stored) << what;
      Session s = LogIn(port(), name, u"pw");
      EXPECT_EQ(s.rights(), c.stored | 8) << what;
    }
  }
}

TEST_F(Administration, UpdatedAccountLogsInWithItsNewPasswordAndName) {
  TestClient admin = As(u"Admin");
  ExpectStatus(Ask(admin, AddUser(u"dora", u"old")), 0, u"", "add");
  Session before = LogIn(port(), u"dora", u"old");
  const uint32_t uid = before.uid();

  // Its own name is not a clash.
  ExpectStatus(Ask(admin, UpdateUser(uid, u"dora", u"new pass")), 0, u"", "new password");
  EXPECT_EQ(FindAccount(admin, u"dora"), (Account{uid, 0, u"dora", u"new pass"}));
  // Status 4 with the bad-login text shows that the old password was replaced, not kept next to
  // the new one.
  ExpectStatus(TryLogin(port(), u"dora", u"old"), 4, kBadLogin, "old password");
  EXPECT_EQ(LogIn(port(), u"dora", u"new pass").uid(), uid);

  ExpectStatus(Ask(admin, UpdateUser(uid, u"dorothy", u"newer")), 0, u"", "new name");
  ExpectStatus(TryLogin(port(), u"dora", u"newer"), 4, kBadLogin, "old name");
  EXPECT_EQ(LogIn(port(), u"dorothy", u"newer").uid(), uid);
  // The name is free again.
  ExpectStatus(Ask(admin, AddUser(u"dora", u"other")), 0, u"", "old name again");

  // Changing an account does not touch the sessions already logged in with it.
  EXPECT_TRUE(Alive(before.client));  // logged in before the changes, still served
}

TEST_F(Administration, RightsOfSessionsAndOfTheRequestersOwnAccount) {
  TestClient admin = As(u"Admin");
  ExpectStatus(Ask(admin, AddUser(u"self", u"pw", UserAdmin)), 0, u"", "self");
  ExpectStatus(Ask(admin, AddUser(u"demoted", u"pw", UserAdmin)), 0, u"", "demoted");
  ExpectStatus(Ask(admin, AddUser(u"promoted", u"pw", 0)), 0, u"", "promoted");

  // An administrator cannot take UserAdmin from the account he is logged in with, and the
  // NoGroupCreate he asks for then gives way to it.
  Session self = LogIn(port(), u"self", u"pw");
  // Both an update to 0 and one to UserNoGroupCreate leave UserAdmin stored, since the server adds
  // it back for the requester's own UID and then clears UserNoGroupCreate.
  for (const uint32_t flags : {0u, UserNoGroupCreate}) {
    ExpectStatus(Ask(self.client, UpdateUser(self.uid(), u"self", u"pw", flags)), 0, u"",
                 "own account");
    EXPECT_EQ(FlagsOf(admin, u"self"), UserAdmin) << flags;
  }
  EXPECT_EQ(LogIn(port(), u"self", u"pw").rights(), UserAdmin | 8);

  // Another administrator's account may lose it; sessions keep the rights they logged in with.
  Session demoted = LogIn(port(), u"demoted", u"pw");
  Session promoted = LogIn(port(), u"promoted", u"pw");
  // The update is sent from self's session, but the protection only covers the requester's own
  // UID, so demoting another administrator goes through.
  ExpectStatus(Ask(self.client, UpdateUser(demoted.uid(), u"demoted", u"pw", 0)), 0, u"", "demote");
  ExpectStatus(Ask(admin, UpdateUser(promoted.uid(), u"promoted", u"pw", UserAdmin)), 0, u"",
               "promote");
  EXPECT_EQ(FlagsOf(admin, u"demoted"), 0u);
  EXPECT_EQ(FlagsOf(admin, u"promoted"), UserAdmin);

  // Rights are checked against what the session got at login, not against the stored account. The
  // demoted session can still list and the promoted one cannot, until each logs in again.
  EXPECT_EQ(Ask(demoted.client, PacketBuilder(100).Build()).command, 101u);
  ExpectStatus(Ask(promoted.client, PacketBuilder(100).Build()), 16, kAdminOnly, "promoted");
  Session demoted_again = LogIn(port(), u"demoted", u"pw");
  EXPECT_EQ(demoted_again.rights(), 8u);
  ExpectStatus(Ask(demoted_again.client, PacketBuilder(100).Build()), 16, kAdminOnly,
               "demoted, new login");
  Session promoted_again = LogIn(port(), u"promoted", u"pw");
  EXPECT_EQ(promoted_again.rights(), UserAdmin | 8);
  EXPECT_EQ(Ask(promoted_again.client, PacketBuilder(100).Build()).command, 101u);
}

TEST_F(Administration, DeleteUserFailuresChangeNothing) {
  TestClient admin = As(u"Admin");
  Session bob = LogIn(port(), u"bob", u"pw");
  const std::vector<Account> before = Accounts(admin);
  struct Case {
    const char* what;
    Bytes request;
    uint32_t status;
    const char16_t* text;
  };
  const Case cases[] = {
      {"header 24", PacketBuilder(104).Build(), 1, kBadSize},
      {"header 27", WithHeaderSize(DeleteUserRequest(bob_uid_), 27), 1, kBadSize},
      {"header 32", PacketBuilder(104).U32(bob_uid_).U32(0).Build(), 1, kBadSize},
      {"own UID, header 32", PacketBuilder(104).U32(admin_uid_).U32(0).Build(), 1, kBadSize},
      {"own UID", DeleteUserRequest(admin_uid_), 9, kDeleteSelf},
      {"unknown UID", DeleteUserRequest(999), 9, kNoUser},
      {"UID 0", DeleteUserRequest(0), 9, kNoUser},
      {"bob's UID with bit 31", DeleteUserRequest(bob_uid_ | 0x80000000), 9, kNoUser},
  };
  for (const Case& c : cases) {
    ExpectStatus(Ask(admin, c.request), c.status, c.text, c.what);
    ASSERT_TRUE(Alive(admin)) << c.what;
  }
  EXPECT_EQ(Accounts(admin), before);
  EXPECT_TRUE(Alive(bob.client));
}

TEST_F(Administration, KillSessionEndsOnlyTheNamedLoggedInSession) {
  Session admin = LogIn(port(), u"Admin", u"OwnerCode");
  TestClient waiting(port());
  // The welcome is kept so that this connection can log in later with its challenge.
  const std::optional<Welcome> welcome = waiting.ReadWelcome();
  ASSERT_TRUE(welcome);
  Session bob = LogIn(port(), u"bob", u"pw");
  TestClient failed(port());
  const std::optional<Packet> refused = failed.Login(u"bob", u"wrong");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status(), 4u);
  Session other_bob = LogIn(port(), u"bob", u"pw");
  // Sessions are numbered in order of acceptance.
  ASSERT_EQ(bob.number(), admin.number() + 2);
  ASSERT_EQ(other_bob.number(), admin.number() + 4);
  const uint32_t waiting_number = admin.number() + 1, failed_number = admin.number() + 3;

  struct Case {
    const char* what;
    Bytes request;
    uint32_t status;
    const char16_t* text;
  };
  // A size error wins over the own-number check. Sessions that are not logged in cannot be killed,
  // even though their numbers exist.
  const Case cases[] = {
      {"header 24", PacketBuilder(105).Build(), 1, kBadSize},
      {"header 32", PacketBuilder(105).U32(bob.number()).U32(0).Build(), 1, kBadSize},
      {"own number, header 32", PacketBuilder(105).U32(admin.number()).U32(0).Build(), 1, kBadSize},
      {"own number", KillRequest(admin.number()), 9, kKillSelf},
      {"waiting for its login", KillRequest(waiting_number), 9, kNoSession},
      {"failed its login", KillRequest(failed_number), 9, kNoSession},
      {"unknown number", KillRequest(other_bob.number() + 100), 9, kNoSession},
      {"number 0", KillRequest(0), 9, kNoSession},
  };
  for (const Case& c : cases) {
    ExpectStatus(Ask(admin.client, c.request), c.status, c.text, c.what);
  }
  EXPECT_TRUE(Alive(bob.client));

  ExpectStatus(Ask(admin.client, KillRequest(bob.number())), 0, u"", "bob");
  // Only the named session ends. other_bob, with the same account, stays, so killing a session
  // does not act on the account.
  EXPECT_TRUE(Ended(bob.client));
  EXPECT_TRUE(Alive(admin.client));
  EXPECT_TRUE(Alive(other_bob.client));
  // Once ended, the number is gone, so a second kill finds nothing.
  ExpectStatus(Ask(admin.client, KillRequest(bob.number())), 9, kNoSession, "bob again");
  // The waiting session was left alone and can still log in.
  ASSERT_TRUE(waiting.Send(LoginRequest(u"bob", u"pw", welcome->challenge)));
  const std::optional<Packet> login = waiting.Read();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->command, 4u);
  // The waiting connection keeps the number it was given when it was accepted, even though
  // sessions around it were killed.
  EXPECT_EQ(login->U32(104), waiting_number);
}

TEST_F(Administration, RestartIsRefusedInConsoleMode) {
  TestClient admin = As(u"Admin");
  // Outside service mode the refusal comes before anything is started, whatever extension or data
  // part the request carries.
  ExpectStatus(Ask(admin, PacketBuilder(106).Build()), 9, kNotService, "plain");
  ExpectStatus(Ask(admin, PacketBuilder(106).Zeros(12).Data(Bytes(20)).Build()), 9, kNotService,
               "with extension and data");
  EXPECT_TRUE(Alive(admin));
  // No "Exiting" line within 200 ms: the refused request must not start a shutdown.
  EXPECT_FALSE(server_->WaitForLine("Exiting", 200ms));
}

TEST_F(Administration, EveryCommandIsRefusedToOthers) {
  TestClient admin = As(u"Admin");
  Session bob = LogIn(port(), u"bob", u"pw");
  Session carl = LogIn(port(), u"carl", u"pw");
  const std::vector<Account> before = Accounts(admin);
  struct Case {
    const char* what;
    Bytes request;
  };
  // The admin check happens in Dispatch before any handler runs. So even requests that a handler
  // would accept or refuse on its own terms, such as bob updating himself or killing his own
  // session, all get status 16.
  const Case cases[] = {
      {"100", PacketBuilder(100).Build()},
      {"102", AddUser(u"mallory", u"pw", UserAdmin)},
      {"103 on carl", UpdateUser(carl_uid_, u"carl", u"mine", UserAdmin)},
      {"103 on himself", UpdateUser(bob_uid_, u"bob", u"pw", UserAdmin)},
      {"104 on carl", DeleteUserRequest(carl_uid_)},
      {"105 on carl", KillRequest(carl.number())},
      {"105 on himself", KillRequest(bob.number())},
      {"106", PacketBuilder(106).Build()},
  };
  for (const Case& c : cases) {
    ExpectStatus(Ask(bob.client, c.request), 16, kAdminOnly, c.what);
    ASSERT_TRUE(Alive(bob.client)) << c.what;
  }
  EXPECT_EQ(Accounts(admin), before);
  EXPECT_TRUE(Alive(carl.client));
  EXPECT_EQ(TryLogin(port(), u"carl", u"pw").command, 4u);
  // The refused update on himself left bob's rights at 8, meaning no flags.
  EXPECT_EQ(LogIn(port(), u"bob", u"pw").rights(), 8u);
}

// Deleting an account ends its sessions and removes the groups left to nobody.
TEST(AdministrationDelete, EndsTheUsersSessionsAndRemovesTheGroupsLeftToNobody) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  const uint32_t victim = store.User(u"victim", u"pw", 0);
  const uint32_t other = store.User(u"other", u"pw", 0);
  store.User(u"boss", u"pw", UserAdmin);
  struct GroupCase {
    const char* what;
    uint32_t flags, owner;
    std::vector<uint32_t> access;
    bool removed;
  };
  // The table expects removal only for groups that are not open and whose access list is empty
  // once the victim's entries are struck out (with or without AccessEntryGrant), and then only if
  // he owned the group or had an entry in it. A read-only flag does not protect a group, an open
  // flag does, and a list with another member or the administrator keeps the group.
  const GroupCase groups[] = {
      {"open, his alone", GroupOpen, victim, {victim}, false},
      {"open and read-only, his alone", GroupOpen | GroupReadOnly, victim, {}, false},
      {"closed, his, only his entry", 0, victim, {victim}, true},
      {"closed, his, another member", 0, victim, {victim, other}, false},
      {"closed, his, empty list", 0, victim, {}, true},
      {"closed, another owner, empty list", 0, other, {}, false},
      {"closed, nobody's, empty list", 0, 0, {}, false},
      {"closed, another owner, only his entry", 0, other, {victim}, true},
      {"closed, his entry twice", 0, other, {victim, victim | AccessEntryGrant}, true},
      {"closed, his entry with bit 31", 0, 0, {victim | AccessEntryGrant}, true},
      {"closed, his, another's entry with bit 31", 0, victim, {other | AccessEntryGrant}, false},
      {"read-only, his, only his entry", GroupReadOnly, victim, {victim}, true},
      {"closed, his, only the administrator's entry", 0, victim, {1}, false},
  };
  std::vector<platform::Guid> kept;
  for (size_t i = 0; i < std::size(groups); ++i) {
    const GroupCase& g = groups[i];
    const platform::Guid guid = TestGuid(static_cast<uint8_t>(i + 1));
    CMVS5MacroGroup& group =
        store.Group(guid, u"group " + std::u16string(1, static_cast<char16_t>(u'a' + i)), g.flags,
                    g.owner, g.access);
    // Each group gets one macro, so a removed group is not just an empty one.
    store.Macro(group, TestGuid(100), "macro");
    if (!g.removed) kept.push_back(guid);
  }
  ASSERT_TRUE(Start(server, store));

  Session admin = LogIn(server.port(), u"Admin", u"OwnerCode");
  Session first = LogIn(server.port(), u"victim", u"pw");
  // Two sessions of the victim, one over IPv6, check that every session of the account ends, not
  // only the first one found.
  Session second = LogIn(server.port(), u"victim", u"pw", true);
  TestClient waiting(server.port());
  const std::optional<Welcome> welcome = waiting.ReadWelcome();
  ASSERT_TRUE(welcome);
  Session others = LogIn(server.port(), u"other", u"pw");
  Session boss = LogIn(server.port(), u"boss", u"pw");
  const std::optional<Listing> before = List(admin.client);
  ASSERT_TRUE(before);
  ExpectStatus(Ask(admin.client, DeleteUserRequest(victim)), 0, u"", "delete");
  EXPECT_TRUE(Ended(first.client));
  EXPECT_TRUE(Ended(second.client));
  EXPECT_TRUE(Alive(admin.client));
  EXPECT_TRUE(Alive(others.client));
  EXPECT_TRUE(Alive(boss.client));

  const std::vector<platform::Guid> remaining = ListedGroups(admin.client);
  for (size_t i = 0; i < std::size(groups); ++i) {
    const bool present = std::find(remaining.begin(), remaining.end(),
                                   TestGuid(static_cast<uint8_t>(i + 1))) != remaining.end();
    EXPECT_EQ(present, !groups[i].removed) << groups[i].what;
  }
  // The kept groups must also stay in their original relative order.
  EXPECT_EQ(remaining, kept);  // in their order

  std::vector<Account> expected = before->Plain();
  std::erase_if(expected, [&](const Account& a) { return a.uid == victim; });
  EXPECT_EQ(Accounts(admin.client), expected);
  // A session that had not logged in yet was left alone, but the account is gone.
  ASSERT_TRUE(waiting.Send(LoginRequest(u"victim", u"pw", welcome->challenge)));
  const std::optional<Packet> late = waiting.Read();
  ASSERT_TRUE(late);
  // The connection accepted before the delete survives it, but the account is gone, so its login
  // is refused like any other bad login.
  ExpectStatus(*late, 4, kBadLogin, "login after the delete");
  ExpectStatus(TryLogin(server.port(), u"victim", u"pw"), 4, kBadLogin, "new login");
  ExpectStatus(Ask(admin.client, DeleteUserRequest(victim)), 9, kNoUser, "delete again");

  waiting.Close();
  admin.client.Close();
  others.client.Close();
  boss.client.Close();
  EXPECT_EQ(server.Stop(), 1);
}

// A removed group's snapshot that a slow reader is still being sent must not be served for a
// new group with the same GUID: both are at revision 0.
TEST(AdministrationDelete, RemovedGroupsSnapshotIsNotServedForItsGuid) {
  const platform::Guid big = TestGuid(60);
  // The big group is made closed, owned by victim and listed only for him, so deleting victim
  // removes it.
  InProcessServer server([&big](CMVS5Data& data) {
    data.AddUser(UserAccount{u"Admin", u"OwnerCode", UserAdmin, 0});
    const uint32_t victim = data.AddUser(UserAccount{u"victim", u"pw", 0, 0});
    AddBigGroup(data, big, u"Big");
    CMVS5MacroGroup& group = *data.groups().back();
    group.set_flags(0);
    group.set_owner_uid(victim);
    group.set_access_list({victim});
  });
  TestClient slow(server.port(), false, 16 * 1024);
  ASSERT_TRUE(slow.Login(u"Admin", u"OwnerCode"));
  Session admin = LogIn(server.port(), u"Admin", u"OwnerCode");
  // The slow client does not read the reply, so the server is left holding the snapshot it is
  // sending. WaitForCachedSnapshots(1) makes sure that snapshot is cached before the delete.
  ASSERT_TRUE(slow.Send(FetchGroupRequest(big)));  // stays in flight: nobody reads it yet
  ASSERT_TRUE(server.WaitForCachedSnapshots(1));

  // 2 is victim's UID, the second account added.
  ExpectStatus(Ask(admin.client, DeleteUserRequest(2)), 0, u"", "delete");
  // The new group has the same GUID and, like the old one, revision 0, so only its removal from
  // the cache keeps the old tree from being served for it.
  ExpectStatus(Ask(admin.client, CreateGroupRequest(big, u"Reborn")), 0, u"", "create");
  const Packet fetched = Ask(admin.client, FetchGroupRequest(big));
  ASSERT_EQ(fetched.command, 8u);
  // A fresh group fetches as an empty node with no macros, not as the old tree.
  EXPECT_EQ(ParseRecord(fetched.data), (Node{big, "", {}}));

  // The slow reader still gets the old tree whole.
  const std::optional<Bytes> head = slow.ReadBytes(24);
  ASSERT_TRUE(head);
  // Offset 20 of the reply header is the command, 8 the header size and 12 the data size. The rest
  // to read is the header beyond its first 24 bytes plus the whole data part.
  EXPECT_EQ(platform::LoadU32(head->data() + 20), 8u);
  const size_t rest =
      platform::LoadU32(head->data() + 8) - 24 + size_t{platform::LoadU32(head->data() + 12)};
  EXPECT_EQ(platform::LoadU32(head->data() + 12),
            24u + kBigGroupMacros * (24 + kBigGroupMacroSize));
  // Reading the rest within 30 seconds shows that the old reply was sent in full, even though its
  // group was removed while it was still being sent.
  EXPECT_TRUE(slow.ReadBytes(rest, 30s));
}

TEST(AdministrationDelete, UidsAreNeverGivenOutAgainAlsoAfterARestart) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  const uint32_t top = store.User(u"top", u"pw", 0);
  ASSERT_TRUE(Start(server, store));
  uint32_t next = 0;
  {
    TestClient admin = LoggedIn(server.port(), u"Admin");
    // Deleting the account with the highest UID first shows that the next UID is not the highest
    // remaining plus one.
    ExpectStatus(Ask(admin, DeleteUserRequest(top)), 0, u"", "delete the highest");
    ExpectStatus(Ask(admin, AddUser(u"next", u"pw")), 0, u"", "add");
    next = LogIn(server.port(), u"next", u"pw").uid();
    EXPECT_GT(next, top);
    ExpectStatus(Ask(admin, DeleteUserRequest(next)), 0, u"", "delete the new highest");
  }
  EXPECT_EQ(server.Stop(), 1);

  // The restart reloads the store the server saved. The new UID must still be above `next`, even
  // though `next` was deleted and is listed nowhere.
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient admin = LoggedIn(server.port(), u"Admin");
    ExpectStatus(Ask(admin, AddUser(u"after", u"pw")), 0, u"", "add after the restart");
    EXPECT_GT(LogIn(server.port(), u"after", u"pw").uid(), next);
    EXPECT_EQ(TryLogin(server.port(), u"next", u"pw").status(), 4u);
  }
  EXPECT_EQ(server.Stop(), 1);
}

}  // namespace
}  // namespace testing_support
