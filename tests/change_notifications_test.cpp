// Change notifications: who is told about a change, the records a session then fetches and in
// which order, the withdrawal of superseded updates, and the pruning of the change list.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <thread>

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

constexpr uint32_t kNotification = 11;
constexpr uint32_t kRecordReply = 13;
constexpr uint32_t kNoChange = 14;

// The data part of a request built by the helpers.
Bytes DataOf(const Bytes& request) {
  const uint32_t header_size = platform::LoadU32(request.data() + 8);
  return Bytes(request.begin() + header_size, request.end());
}

uint32_t CommandOf(const Bytes& request) { return platform::LoadU32(request.data() + 20); }

// True when none of the clients receives anything within `limit`.
bool AllSilent(std::initializer_list<TestClient*> clients, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (TestClient* client : clients) fds.push_back({client->fd(), POLLIN, 0});
  return poll(fds.data(), fds.size(), static_cast<int>(limit.count())) == 0;
}

void ExpectNotification(const std::optional<Packet>& packet, const char* who) {
  ASSERT_TRUE(packet) << who << ": no notification";
  EXPECT_EQ(packet->command, kNotification) << who;
  EXPECT_EQ(packet->magic, 0x3553564Du) << who;  // "MVS5"
  EXPECT_EQ(packet->version, 256u) << who;
  EXPECT_EQ(packet->header_size, 24u) << who;
  EXPECT_EQ(packet->data_size, 0u) << who;
  EXPECT_EQ(packet->reserved, 0u) << who;
}

void ExpectRecord(const Packet& reply, uint32_t more, uint32_t kind, const Bytes& data,
                  const std::string& what) {
  ASSERT_EQ(reply.command, kRecordReply) << what << " (status " << reply.status() << ")";
  EXPECT_EQ(reply.header_size, 32u) << what;
  EXPECT_EQ(reply.reserved, 0u) << what;
  EXPECT_EQ(reply.U32(24), more) << what;
  EXPECT_EQ(reply.U32(28), kind) << what;
  EXPECT_EQ(reply.data_size, data.size()) << what;
  EXPECT_TRUE(reply.data == data) << what;
}

void ExpectNoChange(const Packet& reply, const std::string& what) {
  EXPECT_EQ(reply.command, 0u) << what;
  EXPECT_EQ(reply.status(), kNoChange) << what;
  EXPECT_EQ(reply.header_size, 32u) << what;  // no text
  EXPECT_EQ(reply.text(), u"") << what;
}

// Fetches records until status 14 and returns them in order. Notifications met on the way are
// passed over: how many arrive depends on whether the session woke between the changes.
std::vector<Packet> FetchAll(TestClient& client) {
  std::vector<Packet> records;
  for (int i = 0; i < 20; ++i) {
    const Packet reply = Ask(client, FetchChangeRequest());
    if (reply.command == 0xFFFFFFFF) {
      ADD_FAILURE() << "no reply to a fetch";
      break;
    }
    if (reply.command != kRecordReply) {
      ExpectNoChange(reply, "end of the records");
      break;
    }
    records.push_back(reply);
  }
  return records;
}

bool LogIn(TestClient& client, const char16_t* name) {
  auto reply = client.Login(name, u"pw");
  return reply && reply->command == 4;
}

const platform::Guid kShared = TestGuid(1), kBobs = TestGuid(2), kDoomed = TestGuid(3),
                     kFresh = TestGuid(4), kUpdates = TestGuid(5);
const platform::Guid kParent = TestGuid(20), kHidden = TestGuid(21), kHidden2 = TestGuid(22);

class ChangeNotifications : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    StoreBuilder store;
    store.User(u"Admin", u"OwnerCode", UserAdmin);      // UID 1
    const uint32_t bob = store.User(u"bob", u"pw", 0);   // UID 2
    const uint32_t carl = store.User(u"carl", u"pw", 0); // UID 3
    // Closed groups with members, so that a session that has not logged in (UID 0) sees none.
    CMVS5MacroGroup& shared =
        store.Group(kShared, u"Shared", 0, bob, {bob | AccessEntryGrant, carl | AccessEntryGrant});
    store.Macro(shared, kParent, "parent");
    CMVS5MacroGroup& bobs = store.Group(kBobs, u"Bob's", 0, bob, {bob | AccessEntryGrant});
    store.Macro(bobs, kHidden, "hidden");
    store.Macro(bobs, kHidden2, "hidden 2");
    store.Group(kDoomed, u"Doomed", 0, bob, {bob | AccessEntryGrant});
    CMVS5MacroGroup& updates = store.Group(kUpdates, u"Updates", 0, bob,
                                           {bob | AccessEntryGrant, carl | AccessEntryGrant});
    store.Macro(updates, TestGuid(40), "x1");
    store.Macro(store.Macro(updates, TestGuid(41), "x2"), TestGuid(42), "x2 child");
    store.Macro(updates, TestGuid(43), "x3");
    store.Macro(updates, TestGuid(44), "y3");
    store.Macro(store.Macro(updates, TestGuid(45), "x4"), TestGuid(46), "x4 child");
    // One GUID under two parents: the same key, two paths.
    store.Macro(store.Macro(updates, TestGuid(47), "p5a"), TestGuid(49), "z under a");
    store.Macro(store.Macro(updates, TestGuid(48), "p5b"), TestGuid(49), "z under b");
    ASSERT_TRUE(store.SaveTo(server_->data_file()));
    ASSERT_TRUE(server_->StartAndWaitReady());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 1);
    delete server_;
  }
  static TestClient As(const char16_t* name) { return LoggedIn(server_->port(), name); }

  static ServerProcess* server_;
};

ServerProcess* ChangeNotifications::server_ = nullptr;

TEST_F(ChangeNotifications, EachChangeReachesTheSessionsItConcerns) {
  TestClient bob = As(u"bob"), carl = As(u"carl"), admin = As(u"Admin");
  TestClient guest(server_->port());  // only reads the welcome packet, never logs in
  ASSERT_TRUE(guest.ReadWelcome());
  TestClient* sessions[] = {&bob, &carl, &admin, &guest};
  const char* names[] = {"bob", "carl", "admin", "guest"};
  enum : unsigned { kBob = 1, kCarl = 2, kAdmin = 4, kGuest = 8 };

  const platform::Guid m = TestGuid(30), n = TestGuid(31);
  struct Case {
    const char* what;
    int actor;  // index into sessions
    Bytes request;
    uint32_t kind;
    Bytes record;  // empty: the request's data part
    unsigned concerned;
  };
  const Case cases[] = {
      {"add", 0, AddRequest({kShared}, -1, {m, "m", {}}), 10, {}, kCarl | kAdmin},
      {"update", 0, UpdateRequest({kShared, m}, {m, "m2", {}}), 15, {}, kCarl | kAdmin},
      {"move", 0, MoveRequest({kShared, m}, {kShared, kParent}, 0), 16, {}, kCarl | kAdmin},
      {"delete", 0, DeleteRequest({kShared, kParent, m}), 14, {}, kCarl | kAdmin},
      {"add in a group carl cannot see", 0, AddRequest({kBobs}, 0, {n, "n", {}}), 10, {}, kAdmin},
      {"move within a group carl cannot see", 0, MoveRequest({kBobs, kHidden2}, {kBobs, n}, 0),
       16, {}, kAdmin},
      {"move out of a group carl cannot see into one he can", 0,
       MoveRequest({kBobs, kHidden}, {kShared}, -1), 16, {}, kCarl | kAdmin},
      {"delete in a group carl cannot see", 0, DeleteRequest({kBobs, n}), 14, {}, kAdmin},
      // The group is gone when the others look at the record: it concerns everybody.
      {"delete of a whole group", 0, DeleteRequest({kDoomed}), 14, {}, kCarl | kAdmin | kGuest},
      {"create group", 0, CreateGroupRequest(kFresh, u"Fresh"), 17, {}, kAdmin},
      // The same settings again: still a change record, for every other session.
      {"access settings", 2, AccessRequest(kShared, 0, 2, {{2, 1}, {3, 1}}), 111,
       Path({kShared}), kBob | kCarl | kGuest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient& actor = *sessions[c.actor];
    const Packet done = Exchange(actor, c.request);
    ASSERT_EQ(done.command, 0u);
    ASSERT_EQ(done.status(), 0u) << std::string(done.text().begin(), done.text().end());
    for (int i = 0; i < 4; ++i) {
      if (c.concerned & (1u << i)) ExpectNotification(sessions[i]->Read(), names[i]);
    }
    // Exactly one notification each, none for the others and none for the actor.
    EXPECT_TRUE(AllSilent({&bob, &carl, &admin, &guest}, 200ms));
    const Bytes record = c.record.empty() ? DataOf(c.request) : c.record;
    for (int i = 0; i < 3; ++i) {
      const std::string who = names[i];
      const Packet first = Exchange(*sessions[i], FetchChangeRequest());
      if (c.concerned & (1u << i)) {
        ExpectRecord(first, 0, c.kind, record, who);
        ExpectNoChange(Exchange(*sessions[i], FetchChangeRequest()), who + ", second fetch");
      } else {
        ExpectNoChange(first, who);
      }
    }
  }
}

TEST_F(ChangeNotifications, FetchIgnoresHeaderExtensionAndDataPart) {
  TestClient bob = As(u"bob"), carl = As(u"carl");
  const Bytes add = AddRequest({kShared}, -1, {TestGuid(33), "e", {}});
  ASSERT_EQ(Exchange(bob, add).status(), 0u);
  ExpectNotification(carl.Read(), "carl");
  const Bytes odd =
      PacketBuilder(12).U32(0xFFFFFFFF).Zeros(12).Data(Bytes(7, std::byte{0x55})).Build();
  ExpectRecord(Exchange(carl, odd), 0, 10, DataOf(add), "fetch with extension and data");
  ExpectNoChange(Exchange(carl, odd), "second fetch");
  // The data part was consumed: the next request is read from the right place.
  EXPECT_EQ(Exchange(carl, PacketBuilder(5).Build()).command, 6u);
}

TEST_F(ChangeNotifications, SessionNeverHearsOfChangesBeforeItsStart) {
  TestClient bob = As(u"bob");
  const platform::Guid late = TestGuid(34);
  ASSERT_EQ(Exchange(bob, AddRequest({kShared}, -1, {late, "before", {}})).status(), 0u);
  TestClient carl = As(u"carl");
  EXPECT_TRUE(carl.Silent(200ms));
  ExpectNoChange(Exchange(carl, FetchChangeRequest()), "change before the session");
  const Bytes update = UpdateRequest({kShared, late}, {late, "after", {}});
  ASSERT_EQ(Exchange(bob, update).status(), 0u);
  ExpectNotification(carl.Read(), "carl");
  ExpectRecord(Exchange(carl, FetchChangeRequest()), 0, 15, DataOf(update), "change after");
  ExpectNoChange(Exchange(carl, FetchChangeRequest()), "nothing else");
}

TEST_F(ChangeNotifications, UpdateWithdrawsOnlyTheUpdatesItSupersedes) {
  using G = platform::Guid;
  const G x1 = TestGuid(40), x2 = TestGuid(41), x2c = TestGuid(42), x3 = TestGuid(43),
          y3 = TestGuid(44), x4 = TestGuid(45), x4c = TestGuid(46), p5a = TestGuid(47),
          p5b = TestGuid(48), z = TestGuid(49);
  struct Case {
    const char* what;
    std::vector<Bytes> requests;
    std::vector<size_t> offered;  // indices into requests
  };
  const Case cases[] = {
      {"two updates of the node alone",
       {UpdateRequest({kUpdates, x1}, {x1, "a", {}}), UpdateRequest({kUpdates, x1}, {x1, "b", {}})},
       {1}},
      {"the earlier one named a child the later one does not",
       {UpdateRequest({kUpdates, x2}, {x2, "a", {{x2c, "c", {}}}}),
        UpdateRequest({kUpdates, x2}, {x2, "b", {}})},
       {0, 1}},
      {"both name the same child",
       {UpdateRequest({kUpdates, x4}, {x4, "a", {{x4c, "c", {}}}}),
        UpdateRequest({kUpdates, x4}, {x4, "b", {{x4c, "d", {}}}})},
       {1}},
      {"a move in between",
       {UpdateRequest({kUpdates, x3}, {x3, "a", {}}), MoveRequest({kUpdates, y3}, {kUpdates}, 0),
        UpdateRequest({kUpdates, x3}, {x3, "b", {}})},
       {0, 1, 2}},
      {"same GUID, another path",
       {UpdateRequest({kUpdates, p5a, z}, {z, "a", {}}),
        UpdateRequest({kUpdates, p5b, z}, {z, "b", {}})},
       {0, 1}},
  };
  TestClient bob = As(u"bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient carl = As(u"carl");
    for (const Bytes& request : c.requests) {
      const Packet reply = Exchange(bob, request);
      ASSERT_EQ(reply.command, 0u);
      ASSERT_EQ(reply.status(), 0u);
    }
    const std::vector<Packet> records = FetchAll(carl);
    ASSERT_EQ(records.size(), c.offered.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const Bytes& request = c.requests[c.offered[i]];
      ExpectRecord(records[i], i + 1 < records.size() ? 1 : 0, CommandOf(request), DataOf(request),
                   "record " + std::to_string(i));
    }
  }
}

// A big group whose fetch reply stays in flight while the client does not read: a session
// announces changes only when it has nothing left to send.
const platform::Guid kBig = TestGuid(60), kSmall = TestGuid(61);

void FillBatchStore(CMVS5Data& data) {
  data.AddUser(UserAccount{u"bob", u"pw", 0, 0});
  data.AddUser(UserAccount{u"carl", u"pw", 0, 0});
  AddBigGroup(data, kBig, u"Big");
  auto small = std::make_unique<CMVS5MacroGroup>();
  small->set_guid(kSmall);
  small->set_name(u"Small");
  small->set_flags(GroupOpen);
  data.AppendGroup(std::move(small));
}

TEST(ChangeBatch, ChangesPublishedBeforeTheSessionLooksGiveOneNotification) {
  InProcessServer server(&FillBatchStore);
  TestClient bob(server.port());
  TestClient carl(server.port(), false, 16 * 1024);
  ASSERT_TRUE(LogIn(bob, u"bob"));
  ASSERT_TRUE(LogIn(carl, u"carl"));

  ASSERT_TRUE(carl.Send(FetchGroupRequest(kBig)));
  auto head = carl.ReadBytes(24);  // the reply has started and cannot be finished yet
  ASSERT_TRUE(head);
  ASSERT_EQ(platform::LoadU32(head->data() + 20), 8u);
  const platform::Guid x = TestGuid(62);
  const Bytes add = AddRequest({kSmall}, -1, {x, "one", {}});
  const Bytes update = UpdateRequest({kSmall, x}, {x, "two", {}});
  ASSERT_EQ(Exchange(bob, add).status(), 0u);
  ASSERT_EQ(Exchange(bob, update).status(), 0u);
  const uint32_t header_size = platform::LoadU32(head->data() + 8);
  const uint32_t data_size = platform::LoadU32(head->data() + 12);
  ASSERT_TRUE(carl.ReadBytes(header_size - 24 + size_t{data_size}, 30s));

  ExpectNotification(carl.Read(), "carl");
  EXPECT_TRUE(carl.Silent(200ms));
  ExpectRecord(Exchange(carl, FetchChangeRequest()), 1, 10, DataOf(add), "older");
  ExpectRecord(Exchange(carl, FetchChangeRequest()), 0, 15, DataOf(update), "newer");
  ExpectNoChange(Exchange(carl, FetchChangeRequest()), "third fetch");

  // A later change is a new batch with a notification of its own.
  const Bytes remove = DeleteRequest({kSmall, x});
  ASSERT_EQ(Exchange(bob, remove).status(), 0u);
  ExpectNotification(carl.Read(), "carl, later change");
  ExpectRecord(Exchange(carl, FetchChangeRequest()), 0, 14, DataOf(remove), "later change");
  ExpectNoChange(Exchange(carl, FetchChangeRequest()), "after the later change");
  EXPECT_TRUE(AllSilent({&bob, &carl}, 200ms));
}

// Pruning, seen in the change list of an in-process server.
const platform::Guid kPruned = TestGuid(70);

void FillPruneStore(CMVS5Data& data) {
  const uint32_t bob = data.AddUser(UserAccount{u"bob", u"pw", 0, 0});
  const uint32_t carl = data.AddUser(UserAccount{u"carl", u"pw", 0, 0});
  data.AddUser(UserAccount{u"dora", u"pw", 0, 0});
  auto group = std::make_unique<CMVS5MacroGroup>();
  group->set_guid(kPruned);
  group->set_name(u"Members");
  group->set_owner_uid(bob);
  group->set_access_list({bob | AccessEntryGrant, carl | AccessEntryGrant});
  data.AppendGroup(std::move(group));
}

std::vector<uint32_t> Revisions(CMVServer5& server) {
  platform::ScopedLock guard(server.change_list.lock(), platform::LockMode::Shared);
  std::vector<uint32_t> out;
  for (const auto& record : server.change_list.records()) out.push_back(record->revision);
  return out;
}

size_t ActiveSessions(CMVServer5& server) {
  platform::ScopedLock guard(server.session_list_lock, platform::LockMode::Shared);
  return server.active_sessions.size();
}

bool WaitForRevisions(CMVServer5& server, const std::vector<uint32_t>& expected) {
  for (int i = 0; i < 500; ++i) {
    if (Revisions(server) == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Bytes AddTo(uint8_t n) { return AddRequest({kPruned}, -1, {TestGuid(n), "x", {}}); }

TEST(ChangePruning, RecordsGoOnceNoActiveSessionStillWaitsForThem) {
  InProcessServer server(&FillPruneStore);
  CMVServer5& s = server.server();
  TestClient bob(server.port()), carl(server.port()), dora(server.port());
  ASSERT_TRUE(LogIn(bob, u"bob"));
  ASSERT_TRUE(LogIn(carl, u"carl"));
  ASSERT_TRUE(LogIn(dora, u"dora"));  // no access: the records never concern her

  // Carl has not fetched the record: it stays through the housekeeping passes (one every 300 ms
  // while nobody connects).
  ASSERT_EQ(Exchange(bob, AddTo(71)).status(), 0u);
  ExpectNotification(carl.Read(), "carl");
  EXPECT_TRUE(carl.Silent(700ms));
  EXPECT_EQ(Revisions(s), std::vector<uint32_t>{1});
  // Once he has, every active session is past it.
  ExpectRecord(Exchange(carl, FetchChangeRequest()), 0, 10, DataOf(AddTo(71)), "first record");
  EXPECT_TRUE(WaitForRevisions(s, {}));

  // A session that leaves no longer holds back the records it did not fetch.
  ASSERT_EQ(Exchange(bob, AddTo(72)).status(), 0u);
  ExpectNotification(carl.Read(), "carl");
  EXPECT_EQ(Revisions(s), std::vector<uint32_t>{2});
  carl.Close();
  EXPECT_TRUE(WaitForRevisions(s, {}));

  // With nobody connected, everything goes. The record is held back until the last session
  // leaves, so that the pass that prunes it finds no session at all.
  TestClient again(server.port());
  ASSERT_TRUE(LogIn(again, u"carl"));
  ASSERT_EQ(Exchange(bob, AddTo(73)).status(), 0u);
  ExpectNotification(again.Read(), "carl again");
  bob.Close();
  dora.Close();
  for (int i = 0; i < 500 && ActiveSessions(s) > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ActiveSessions(s), 1u);
  EXPECT_TRUE(again.Silent(700ms));
  EXPECT_EQ(Revisions(s), std::vector<uint32_t>{3});
  again.Close();
  EXPECT_TRUE(WaitForRevisions(s, {}));
}

}  // namespace
}  // namespace testing_support
