// Group management: creating groups and changing their access settings, with every refusal in
// its order, what a new group looks like to its creator and to others, and how the stored
// settings act and last.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "commands/snapshot_cache.h"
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

// These texts are compared exactly. kBadSize belongs to the create command and kBadAccessSize to
// the access change; their wordings differ.
constexpr char16_t kBadSize[] = u"Invalid packet data size";
constexpr char16_t kBadPath[] = u"Invalid macro group path";
constexpr char16_t kBadName[] = u"Invalid macro group name length";
constexpr char16_t kNoCreate[] = u"You cannot create macro groups";
constexpr char16_t kExists[] = u"Macro group with such name or GUID already exists";
constexpr char16_t kBadAccessSize[] = u"Invalid packet size";
constexpr char16_t kNoGroup[] = u"Requested macro group was not found";
constexpr char16_t kDenied[] = u"Access to the requested group is denied for this user";

// Command 8 is the fetch reply. Any other reply, such as a status refusal, gives nullopt, so a
// test can compare the result with a Node directly.
std::optional<Node> Tree(TestClient& client, const platform::Guid& group) {
  const Packet reply = Ask(client, FetchGroupRequest(group));
  if (reply.command != 8) return std::nullopt;
  return ParseRecord(reply.data);
}

struct Summary {
  platform::Guid guid;
  uint32_t rights;
  std::u16string name;
};

// The group list of a session, in list order.
std::vector<Summary> List(TestClient& client) {
  // Command 5 asks for the group list. The reply is command 6, whose header word at offset 24
  // holds the entry count.
  const Packet reply = Ask(client, PacketBuilder(5).Build());
  EXPECT_EQ(reply.command, 6u);
  std::vector<Summary> out;
  platform::ReadCursor c(reply.data);
  for (uint32_t i = 0; i < reply.U32(24); ++i) {
    uint32_t length = 0, units = 0;
    Summary s{};
    // Each entry is a length word (read but not used), the 16-byte GUID, the rights word, the
    // name's unit count, then the name in UTF-16. A short entry adds a failure, and the entries
    // read so far are returned.
    if (!(c.U32(length) && c.Copy(s.guid.bytes.data(), 16) && c.U32(s.rights) && c.U32(units) &&
          c.Utf16(units, s.name))) {
      ADD_FAILURE() << "truncated group list";
      break;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A linear search that returns a copy of the first entry with that GUID.
std::optional<Summary> Find(const std::vector<Summary>& list, const platform::Guid& guid) {
  for (const Summary& s : list) {
    if (s.guid == guid) return s;
  }
  return std::nullopt;
}

struct Access {
  uint32_t flags, owner;
  std::vector<std::pair<uint32_t, uint32_t>> items;
  // The defaulted equality lets EXPECT_EQ compare flags, owner and the entries in order.
  friend bool operator==(const Access&, const Access&) = default;
};

// A group's access settings as command 109 reports them.
std::optional<Access> ReadAccess(TestClient& admin, const platform::Guid& group) {
  // Command 109 carries the group GUID as a 16-byte extension. It is answered by command 110, with
  // the flags at header offset 40, the owner UID at 44 and the entry count at 48.
  const Packet reply = Ask(admin, PacketBuilder(109).Raw(group.bytes.data(), 16).Build());
  if (reply.command != 110) return std::nullopt;
  Access out{reply.U32(40), reply.U32(44), {}};
  // Each entry takes 8 bytes of the data part, a UID then its grant word, and the loop reads whole
  // pairs only.
  EXPECT_EQ(reply.data_size, 8u * reply.U32(48));
  for (size_t at = 0; at + 8 <= reply.data.size(); at += 8) {
    out.items.emplace_back(platform::LoadU32(reply.data.data() + at),
                           platform::LoadU32(reply.data.data() + at + 4));
  }
  return out;
}

// A create request's data part: path count, GUID, name length, then `name_bytes` bytes of name.
Bytes CreateData(uint32_t count, const platform::Guid& guid, uint32_t units, size_t name_bytes) {
  // The layout is count (4), GUID (16), unit count (4), then the name bytes. The byte count is
  // passed apart from the unit count so that a test can make them disagree: 3 units need 6 bytes,
  // so 5 or 7 are wrong.
  Bytes data =
      Concat({U32Bytes(count), Bytes(16), U32Bytes(units), Bytes(name_bytes, std::byte{'a'})});
  // The GUID goes right after the 4-byte count.
  std::memcpy(data.data() + 4, guid.bytes.data(), 16);
  return data;
}

// Command 17 creates a group.
Bytes Create(Bytes data) { return PacketBuilder(17).Data(std::move(data)).Build(); }

// The Default Group's GUID; the create tests must find it taken.
const platform::Guid kDefault = {{0xC5, 0x38, 0x60, 0x08, 0x1C, 0x7A, 0x01, 0x49, 0xA8, 0xC5, 0xEF,
                                  0x34, 0xE1, 0xD8, 0xBF, 0xB2}};
const platform::Guid kExisting = TestGuid(1), kMacro = TestGuid(9);

class GroupManagement : public ::testing::Test {
 protected:
  // The store is written to the data file before the server starts, so every test begins from
  // these users and groups. UIDs follow the order in which users are added.
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    StoreBuilder store;
    store.User(u"Admin", u"OwnerCode", UserAdmin);           // UID 1
    store.User(u"bob", u"pw", 0);                            // UID 2
    store.User(u"carl", u"pw", 0);                           // UID 3
    store.User(u"nocreate", u"pw", UserNoGroupCreate);       // UID 4
    store.User(u"boss", u"pw", UserAdmin | UserNoGroupCreate);  // UID 5
    store.Group(kDefault, u"Default Group", GroupOpen | GroupReadOnly);
    // kExisting holds one macro, kMacro, so a macro's GUID can be tried where a group's is
    // expected.
    store.Macro(store.Group(kExisting, u"Existing", GroupOpen, 1), kMacro, "macro");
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

ServerProcess* GroupManagement::server_ = nullptr;

// The checks run in this order: size, then the path (exactly one GUID, so count 2 at its full 40
// bytes and count 0 both fail here), then name length (1 to 256 units), then the right to create,
// then whether the name or GUID is taken. Each case holds a later problem as well, which must not
// be reported first. An administrator flag does not restore the right to create.
TEST_F(GroupManagement, CreateFailuresInTheirOrder) {
  TestClient admin = As(u"Admin");
  const std::vector<Summary> before = List(admin);
  const platform::Guid fresh = TestGuid(30);
  struct Case {
    const char* what;
    const char16_t* user;
    Bytes request;
    uint32_t status;
    const char16_t* text;
  };
  // A count of 0xFFFFFFF0 is still refused for its size rather than its path. A name length of
  // 0x80000000 units needs 2^32 bytes, which is 0 in 32 bits, yet the request with no name bytes
  // is still refused for size.
  const Case cases[] = {
      {"no data part", u"bob", PacketBuilder(17).Build(), 1, kBadSize},
      {"4 bytes", u"bob", Create(U32Bytes(1)), 1, kBadSize},
      {"7 bytes", u"bob", Create(Bytes(7)), 1, kBadSize},
      {"count 1, one byte short of the GUID", u"bob", Create(Concat({U32Bytes(1), Bytes(19)})), 1,
       kBadSize},
      {"count 2, 30 bytes", u"bob", Create(Concat({U32Bytes(2), Bytes(26)})), 1, kBadSize},
      {"count 2, 40 bytes", u"bob", Create(Concat({U32Bytes(2), Bytes(36)})), 1, kBadPath},
      {"count 0", u"bob", Create(Concat({U32Bytes(0), Bytes(20)})), 1, kBadPath},
      {"count 0xFFFFFFF0", u"bob", Create(Concat({U32Bytes(0xFFFFFFF0), Bytes(36)})), 1, kBadSize},
      {"one byte more than the name", u"bob", Create(CreateData(1, fresh, 3, 7)), 1, kBadSize},
      {"one byte less than the name", u"bob", Create(CreateData(1, fresh, 3, 5)), 1, kBadSize},
      {"name length 0x80000000", u"bob", Create(CreateData(1, fresh, 0x80000000, 0)), 1, kBadSize},
      {"empty name", u"bob", Create(CreateData(1, fresh, 0, 0)), 1, kBadName},
      {"257 units", u"bob", Create(CreateData(1, fresh, 257, 514)), 1, kBadName},
      {"empty name, no right to create", u"nocreate", Create(CreateData(1, fresh, 0, 0)), 1,
       kBadName},
      {"no right to create", u"nocreate", CreateGroupRequest(fresh, u"Fresh"), 8, kNoCreate},
      {"administrator without the right to create", u"boss", CreateGroupRequest(fresh, u"Fresh"),
       8, kNoCreate},
      {"no right to create, taken name", u"nocreate", CreateGroupRequest(fresh, u"Existing"), 8,
       kNoCreate},
      {"taken name", u"bob", CreateGroupRequest(fresh, u"Existing"), 9, kExists},
      {"taken GUID", u"bob", CreateGroupRequest(kExisting, u"Fresh"), 9, kExists},
      {"a second Default Group", u"bob", CreateGroupRequest(fresh, u"Default Group"), 9, kExists},
      {"the Default Group's GUID", u"Admin", CreateGroupRequest(kDefault, u"Fresh"), 9, kExists},
  };
  for (const Case& c : cases) {
    // Each case runs in a fresh session, and the list request afterwards shows that the refusal
    // left that session logged in.
    TestClient client = As(c.user);
    ExpectStatus(Ask(client, c.request), c.status, c.text, c.what);
    EXPECT_EQ(Ask(client, PacketBuilder(5).Build()).command, 6u) << c.what;  // still logged in
  }
  // Comparing the administrator's list entry by entry shows that no refused create added or
  // reordered a group.
  const std::vector<Summary> after = List(admin);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].guid, before[i].guid);
    EXPECT_EQ(after[i].name, before[i].name);
  }
}

TEST_F(GroupManagement, NewGroupBelongsToItsCreatorAlone) {
  TestClient bob = As(u"bob"), carl = As(u"carl"), admin = As(u"Admin");
  const platform::Guid mine = TestGuid(31);
  // Status 0 with an empty text is success.
  ExpectStatus(Ask(bob, CreateGroupRequest(mine, u"Bob's group")), 0, u"", "create");

  const std::vector<Summary> bobs = List(bob);
  ASSERT_FALSE(bobs.empty());
  EXPECT_EQ(bobs.back().guid, mine);  // appended to the group list
  EXPECT_EQ(bobs.back().rights, 3u);  // writes and owns it
  EXPECT_EQ(bobs.back().name, u"Bob's group");
  EXPECT_FALSE(Find(List(carl), mine));
  const std::optional<Summary> seen = Find(List(admin), mine);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rights, 1u);

  // The flags are 0 and the owner is UID 2 (bob), with one entry giving bob grant 1. Carl has no
  // entry, so he neither lists nor fetches the group.
  EXPECT_EQ(ReadAccess(admin, mine), (Access{0, 2, {{2, 1}}}));
  // A new group's root has no data and no macros.
  EXPECT_EQ(Tree(bob, mine), (Node{mine, "", {}}));
  ExpectStatus(Ask(carl, FetchGroupRequest(mine)), 8, kDenied, "carl's fetch");
}

TEST_F(GroupManagement, NamesAtTheLengthLimitAndDifferingInCase) {
  TestClient bob = As(u"bob");
  const std::u16string longest(256, u'n');
  // 256 UTF-16 units is the longest name accepted.
  ExpectStatus(Ask(bob, CreateGroupRequest(TestGuid(32), longest)), 0, u"", "256 units");
  // Names compare with their case: "existing" and "EXISTING" are both accepted beside "Existing",
  // while a second "existing" is refused.
  ExpectStatus(Ask(bob, CreateGroupRequest(TestGuid(33), u"existing")), 0, u"", "existing");
  ExpectStatus(Ask(bob, CreateGroupRequest(TestGuid(34), u"EXISTING")), 0, u"", "EXISTING");
  ExpectStatus(Ask(bob, CreateGroupRequest(TestGuid(35), u"existing")), 9, kExists,
               "existing again");
  const std::vector<Summary> list = List(bob);
  ASSERT_TRUE(Find(list, TestGuid(32)));
  EXPECT_EQ(Find(list, TestGuid(32))->name, longest);
  ASSERT_TRUE(Find(list, TestGuid(33)));
  ASSERT_TRUE(Find(list, TestGuid(34)));
  EXPECT_FALSE(Find(list, TestGuid(35)));
}

TEST_F(GroupManagement, DeletedGroupsNameAndGuidCanBeUsedAgain) {
  TestClient bob = As(u"bob");
  const platform::Guid temp = TestGuid(36);
  ExpectStatus(Ask(bob, CreateGroupRequest(temp, u"Temp")), 0, u"", "create");
  // Index -1 appends under the group's root.
  ExpectStatus(Ask(bob, AddRequest({temp}, -1, {TestGuid(37), "old", {}})), 0, u"", "add");
  ASSERT_EQ(Tree(bob, temp), (Node{temp, "", {{TestGuid(37), "old", {}}}}));
  // A path made of the group GUID alone deletes the whole group.
  ExpectStatus(Ask(bob, DeleteRequest({temp})), 0, u"", "delete");
  ExpectStatus(Ask(bob, CreateGroupRequest(temp, u"Temp")), 0, u"", "create again");
  EXPECT_EQ(Tree(bob, temp), (Node{temp, "", {}}));  // nothing of the old group's tree
  int named = 0;
  // Exactly one entry named "Temp" shows that the deleted group left nothing behind in the list.
  for (const Summary& s : List(bob)) named += s.name == u"Temp";
  EXPECT_EQ(named, 1);
}

TEST_F(GroupManagement, AccessChangeFailures) {
  TestClient admin = As(u"Admin");
  const std::optional<Access> before = ReadAccess(admin, kExisting);
  ASSERT_TRUE(before);
  // head(count) builds command 111's extension: GUID (16), flags 0, owner 2 and the entry count,
  // giving a header of 24 + 28 = 52 bytes.
  auto head = [](uint32_t count) {
    return PacketBuilder(111).Raw(kExisting.bytes.data(), 16).U32(0).U32(2).U32(count);
  };
  struct Case {
    const char* what;
    const char16_t* user;
    Bytes request;
    uint32_t status;
    std::u16string text;
  };
  // The header must be exactly 52 bytes and the data part exactly 8 bytes per entry; 48 and 56
  // fail even with matching data. 0x20000000 entries times 8 is 2^32, which is 0 in 32 bits, and
  // 0x20000001 times 8 wraps to 8. Both are refused although the wrapped size matches what is
  // sent. The group lookup finds groups only, so a macro's GUID gives status 7.
  const Case cases[] = {
      {"header 48", u"Admin",
       PacketBuilder(111).Raw(kExisting.bytes.data(), 16).U32(0).U32(2).Build(), 1,
       kBadAccessSize},
      {"header 56", u"Admin", head(0).U32(0).Build(), 1, kBadAccessSize},
      {"header 56 with a matching entry", u"Admin", head(1).U32(0).Data(Bytes(8)).Build(), 1,
       kBadAccessSize},
      {"one entry, no data part", u"Admin", head(1).Build(), 1, kBadAccessSize},
      {"one entry, 16 bytes", u"Admin", head(1).Data(Bytes(16)).Build(), 1, kBadAccessSize},
      {"two entries, 8 bytes", u"Admin", head(2).Data(Bytes(8)).Build(), 1, kBadAccessSize},
      {"0x20000000 entries, no data part", u"Admin", head(0x20000000).Build(), 1, kBadAccessSize},
      {"0x20000001 entries, 8 bytes", u"Admin", head(0x20000001).Data(Bytes(8)).Build(), 1,
       kBadAccessSize},
      {"unknown GUID", u"Admin", AccessRequest(TestGuid(77), 0, 2, {}), 7, kNoGroup},
      {"a macro's GUID", u"Admin", AccessRequest(kMacro, 0, 2, {}), 7, kNoGroup},
      {"not an administrator", u"bob", AccessRequest(kExisting, 0, 2, {}), 16,
       u"Admin rights are required to perform this command"},
  };
  // Each case runs in a new session, and the settings read after all cases must equal those read
  // before.
  for (const Case& c : cases) {
    TestClient client = As(c.user);
    ExpectStatus(Ask(client, c.request), c.status, c.text, c.what);
    EXPECT_EQ(Ask(client, PacketBuilder(5).Build()).command, 6u) << c.what;
  }
  EXPECT_EQ(ReadAccess(admin, kExisting), before);
}

TEST_F(GroupManagement, AccessChangeStoresWhatTheRulesUse) {
  TestClient bob = As(u"bob"), carl = As(u"carl"), admin = As(u"Admin");
  const platform::Guid target = TestGuid(38);
  ExpectStatus(Ask(bob, CreateGroupRequest(target, u"Target")), 0, u"", "create");

  // Flags beyond bits 0 and 1, grant bits beyond bit 0 and UID bit 31 are dropped; duplicates
  // are kept in order.
  ExpectStatus(Ask(admin, AccessRequest(target, 7, 3, {{2, 2}, {0x80000003, 3}, {2, 1}})), 0,
               u"", "first change");
  // Traced through the rules above: flags 7 become 3, owner 3 is carl, {2,2} becomes {2,0},
  // {0x80000003,3} becomes {3,1}, and the duplicate {2,1} stays last.
  EXPECT_EQ(ReadAccess(admin, target), (Access{3, 3, {{2, 0}, {3, 1}, {2, 1}}}));
  // Open and read-only: bob's first entry has no grant, which shuts him out; carl's grants him
  // reading, and he is now the owner.
  EXPECT_FALSE(Find(List(bob), target));
  const std::optional<Summary> carls = Find(List(carl), target);
  ASSERT_TRUE(carls);
  EXPECT_EQ(carls->rights, 2u);

  // No entries: a data part is ignored and the list emptied; closed, nobody but administrators
  // sees the group, its owner included.
  const Bytes empty = PacketBuilder(111)
                          .Raw(target.bytes.data(), 16)
                          .U32(0)
                          .U32(2)
                          .U32(0)
                          .Data(Bytes(16, std::byte{0xAB}))
                          .Build();
  // The 16 bytes of 0xAB are not read as entries because the count is 0. Flags 0 and owner 2 are
  // stored.
  ExpectStatus(Ask(admin, empty), 0, u"", "second change");
  EXPECT_EQ(ReadAccess(admin, target), (Access{0, 2, {}}));
  EXPECT_FALSE(Find(List(bob), target));
  // Bob is the owner again, yet with the group closed and no entries his fetch is refused with
  // status 8.
  ExpectStatus(Ask(bob, FetchGroupRequest(target)), 8, kDenied, "owner's fetch");
  EXPECT_FALSE(Find(List(carl), target));
  const std::optional<Summary> admins = Find(List(admin), target);
  ASSERT_TRUE(admins);
  EXPECT_EQ(admins->rights, 1u);
}

// The settings are changed during one server run and read back in a second run from the same data
// file. The entry for UID 7, which no user has, is stored as given.
TEST(GroupAccessPersistence, OrderlyStopWritesTheNewSettings) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  const uint32_t bob = store.User(u"bob", u"pw", 0);
  const platform::Guid kept = TestGuid(50);
  store.Group(kept, u"Kept", 0, bob, {bob | AccessEntryGrant});
  ASSERT_TRUE(store.SaveTo(server.data_file()));
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient admin(server.port());
    ASSERT_TRUE(admin.Login(u"Admin", u"OwnerCode"));
    ExpectStatus(Ask(admin, AccessRequest(kept, 2, 1, {{2, 0}, {7, 1}})), 0, u"", "change");
  }
  EXPECT_EQ(server.Stop(), 1);

  // Starting the same ServerProcess again reads the data file that the orderly Stop left.
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient admin(server.port());
    ASSERT_TRUE(admin.Login(u"Admin", u"OwnerCode"));
    EXPECT_EQ(ReadAccess(admin, kept), (Access{2, 1, {{2, 0}, {7, 1}}}));
  }
  EXPECT_EQ(server.Stop(), 1);
}

// A group big enough that a fetch reply to a client that does not read stays in flight, with
// its snapshot in the cache.
const platform::Guid kBig = TestGuid(60);

// Builds the store in memory for the in-process server, with kBig large enough that a fetch reply
// fills the socket buffers.
void FillBigGroup(CMVS5Data& data) {
  data.AddUser(UserAccount{u"Admin", u"OwnerCode", UserAdmin, 0});
  data.AddUser(UserAccount{u"bob", u"pw", 0, 0});
  AddBigGroup(data, kBig, u"Big");
}

TEST(GroupAccessInternals, ChangeRenewsTheSnapshotAndMarksTheStoreDirty) {
  InProcessServer server(&FillBigGroup);
  CMVS5Data& data = server.settings().data;
  // The store starts clean.
  ASSERT_FALSE(data.IsDirty());
  TestClient slow(server.port(), false, 16 * 1024);
  TestClient admin(server.port());
  ASSERT_TRUE(slow.Login(u"Admin", u"OwnerCode"));
  ASSERT_TRUE(admin.Login(u"Admin", u"OwnerCode"));

  // SnapshotsAdded is a running count, so the test compares differences from this value.
  const uint64_t made = SnapshotsAdded();
  ASSERT_TRUE(slow.Send(FetchGroupRequest(kBig)));  // stays in flight: nobody reads it yet
  // Waits until the slow session's fetch has a snapshot in the cache while its reply stays unread.
  ASSERT_TRUE(server.WaitForCachedSnapshots(1));

  // Changing the access settings must mark the store dirty and give the group a new revision.
  ExpectStatus(Ask(admin, AccessRequest(kBig, GroupOpen, 2, {})), 0, u"", "change");
  EXPECT_TRUE(data.IsDirty());
  // The cached snapshot is of the old revision: this fetch makes a new one.
  const Packet fetched = Ask(admin, FetchGroupRequest(kBig));
  ASSERT_EQ(fetched.command, 8u);
  // There are two snapshots since `made`: one for the slow fetch and a new one for this fetch, so
  // the cached snapshot of the old revision was not reused.
  EXPECT_EQ(SnapshotsAdded() - made, 2u);

  auto head = slow.ReadBytes(24);
  ASSERT_TRUE(head);
  // Drains the slow reply. The header size at offset 8 and the data size at offset 12 give what
  // follows the first 24 bytes; for example, header 24 and data D leave D bytes.
  const size_t rest =
      platform::LoadU32(head->data() + 8) - 24 + size_t{platform::LoadU32(head->data() + 12)};
  ASSERT_TRUE(slow.ReadBytes(rest, 30s));
  // The data part is the root's 24-byte record, which has no data, followed by one 24-byte record
  // header plus data per macro.
  EXPECT_EQ(fetched.data.size(), 24u + kBigGroupMacros * (24 + kBigGroupMacroSize));

  // A refused change leaves a saved store clean; a new group makes it dirty again.
  ASSERT_TRUE(data.Save(server.settings().data_file_path));
  ASSERT_FALSE(data.IsDirty());
  ExpectStatus(Ask(admin, AccessRequest(TestGuid(77), 0, 2, {})), 7, kNoGroup, "unknown");
  EXPECT_FALSE(data.IsDirty());
  ExpectStatus(Ask(admin, CreateGroupRequest(TestGuid(61), u"New")), 0, u"", "create");
  EXPECT_TRUE(data.IsDirty());
}

}  // namespace
}  // namespace testing_support
