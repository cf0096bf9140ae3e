// Group browsing: listing the visible groups, fetching a group's tree, reading access settings.
#include <gtest/gtest.h>

#include <map>

#include "platform/bytes.h"
#include "store/macro_group.h"
#include "store/user_account.h"
#include "support/server_process.h"
#include "support/store_builder.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

struct Summary {
  uint32_t rights;
  std::u16string name;
};

// The group list reply's records by GUID, checking their framing on the way.
std::map<platform::Guid, Summary, bool (*)(const platform::Guid&, const platform::Guid&)> Parse(
    const Packet& reply) {
  // The map takes an explicit comparator that orders GUIDs by their byte arrays. A GUID that
  // appears twice overwrites its first entry, so a repeated record shows up as a smaller map size
  // in the tests' size checks.
  std::map<platform::Guid, Summary, bool (*)(const platform::Guid&, const platform::Guid&)> out(
      [](const platform::Guid& a, const platform::Guid& b) { return a.bytes < b.bytes; });
  platform::ReadCursor c(reply.data);
  // The record count sits in the header at offset 24. Each record holds a u32 length, the 16-byte
  // GUID, a u32 rights mask, a u32 count of UTF-16 units, and then the name.
  for (uint32_t i = 0; i < reply.U32(24); ++i) {
    uint32_t length = 0, rights = 0, units = 0;
    platform::Guid guid;
    std::u16string name;
    EXPECT_TRUE(c.U32(length) && c.Copy(guid.bytes.data(), 16) && c.U32(rights) &&
                c.U32(units) && c.Utf16(units, name));
    // The length covers the fixed 28 bytes (4 length + 16 GUID + 4 rights + 4 units) plus 2 bytes
    // per name unit; for example, "Open" gives 28 + 8 = 36.
    EXPECT_EQ(length, 28 + 2 * units);
    out[guid] = {rights, name};
  }
  // Bytes left over after the counted records mean the header count and the data part disagree.
  EXPECT_EQ(c.remaining(), 0u);
  return out;
}

// The GUID goes into the header right after the 24 base bytes, so the header size is 40. The fetch
// (7) and access-settings (109) requests both use this shape.
Bytes GroupRequest(uint32_t command, const platform::Guid& guid) {
  return PacketBuilder(command).Raw(guid.bytes.data(), 16).Build();
}

const platform::Guid kDefault = {{0xC5, 0x38, 0x60, 0x08, 0x1C, 0x7A, 0x01, 0x49, 0xA8, 0xC5, 0xEF,
                                  0x34, 0xE1, 0xD8, 0xBF, 0xB2}};
// kMacro names a macro inside Open, not a group, so the failure cases can check that fetching a
// macro's GUID as a group is refused.
const platform::Guid kOpen = TestGuid(1), kMembers = TestGuid(2), kExcluding = TestGuid(3),
                     kEmpty = TestGuid(4), kMacro = TestGuid(9);

class Browsing : public ::testing::Test {
 protected:
  // One server serves the whole suite: the store is built, saved to the server's data file, and
  // only then is the server started. No test may depend on another test's changes.
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    StoreBuilder store;
    store.User(u"Admin", u"OwnerCode", UserAdmin);                    // UID 1
    const uint32_t bob = store.User(u"bob", u"pw", 0);                 // UID 2
    const uint32_t carl = store.User(u"carl", u"pw", 0);               // UID 3
    store.Group(kDefault, u"Default Group", GroupOpen | GroupReadOnly);
    CMVS5MacroGroup& open = store.Group(kOpen, u"Open", GroupOpen, bob);
    // Macro returns the new node, so nesting the calls puts "child" under "top" under Open; the
    // fetch test checks this tree.
    store.Macro(store.Macro(open, kMacro, "top"), TestGuid(10), "child");
    // The arguments after the flags are the owner UID and the access list; bob's entry carries the
    // grant bit in the same word as his UID.
    store.Group(kMembers, u"Members", 0, 1, {bob | AccessEntryGrant});
    // Both entries lack the grant bit, and they are listed carl then bob. The access-settings test
    // expects that same order back.
    store.Group(kExcluding, u"Excluding", GroupOpen, 1, {carl, bob});
    store.Group(kEmpty, u"Empty", 0, 1, {});  // closed, no members: administrators only
    ASSERT_TRUE(store.SaveTo(server_->data_file()));
    ASSERT_TRUE(server_->StartAndWaitReady());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 1);
    delete server_;
  }
  static TestClient As(const char16_t* name) { return LoggedIn(server_->port(), name); }
  // On a failed read it returns a default Packet, so the caller's EXPECTs fail instead of
  // dereferencing an empty optional.
  static Packet Ask(TestClient& client, const Bytes& request) {
    EXPECT_TRUE(client.Send(request));
    auto reply = client.Read();
    EXPECT_TRUE(reply);
    return reply ? *reply : Packet{};
  }

  static ServerProcess* server_;
};

ServerProcess* Browsing::server_ = nullptr;

TEST_F(Browsing, AdministratorSeesEveryGroupAndMayWriteAll) {
  TestClient admin = As(u"Admin");
  // An empty command 5 asks for the list; reply 6 has a 28-byte header, the 24 base bytes plus the
  // count.
  const Packet reply = Ask(admin, PacketBuilder(5).Build());
  EXPECT_EQ(reply.command, 6u);
  EXPECT_EQ(reply.header_size, 28u);
  EXPECT_EQ(reply.U32(24), 5u);
  auto groups = Parse(reply);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[kDefault].rights, 1u);     // no account owns the Default Group
  EXPECT_EQ(groups[kOpen].rights, 1u);        // owned by bob
  // The two closed groups report 1|2 to the administrator, while the open Default and Open groups
  // report 1.
  EXPECT_EQ(groups[kMembers].rights, 1u | 2u);
  EXPECT_EQ(groups[kEmpty].rights, 1u | 2u);
  EXPECT_EQ(groups[kOpen].name, u"Open");
}

TEST_F(Browsing, UserSeesWhatTheAccessRulesAllow) {
  struct Case {
    const char16_t* user;
    std::map<int, uint32_t> visible;  // index into kGuids -> rights
  };
  // The order of this array fixes the indices used in each case's map.
  const platform::Guid guids[] = {kDefault, kOpen, kMembers, kExcluding, kEmpty};
  // Carl sees only Default and Open: he is not listed in the closed Members or Empty, and
  // Excluding lists him without a grant.
  const Case cases[] = {
      // bob: reads the Default Group, owns and writes Open, is a member of the closed Members,
      // and is excluded from the open Excluding (an entry without grant in an open group).
      {u"bob", {{0, 0}, {1, 1 | 2}, {2, 1}}},
      {u"carl", {{0, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    TestClient client = As(c.user);
    auto groups = Parse(Ask(client, PacketBuilder(5).Build()));
    // The size check makes sure no group beyond the expected ones is visible.
    EXPECT_EQ(groups.size(), c.visible.size());
    for (const auto& [index, rights] : c.visible) {
      ASSERT_TRUE(groups.count(guids[index])) << index;
      EXPECT_EQ(groups[guids[index]].rights, rights) << index;
    }
  }
}

TEST_F(Browsing, ListRequestFieldsAreIgnored) {
  TestClient client = As(u"carl");
  // 100 extra header bytes and a 10-byte data part still give carl's usual two-group list.
  const Packet reply = Ask(client, PacketBuilder(5).Zeros(100).Data(Bytes(10)).Build());
  EXPECT_EQ(reply.command, 6u);
  EXPECT_EQ(reply.U32(24), 2u);
}

TEST_F(Browsing, FetchReturnsSummaryAndTree) {
  TestClient client = As(u"bob");
  const Packet reply = Ask(client, GroupRequest(7, kOpen));
  ASSERT_EQ(reply.command, 8u);
  // 24 base bytes, plus a 28-byte summary record, plus 8 bytes for the four units of "Open", give
  // 60.
  EXPECT_EQ(reply.header_size, 24u + 28 + 2 * 4);
  // The summary uses the list record layout from offset 24: GUID at 28, rights at 44, unit count
  // at 48, name at 52.
  EXPECT_EQ(reply.U32(24), 28u + 8);  // the summary's record length
  EXPECT_EQ(reply.U32(44), 1u | 2u);
  EXPECT_EQ(reply.Utf16(52, 4), u"Open");
  // Root record: group GUID, no data, one child; the child "top" with one child "child".
  platform::ReadCursor c(reply.data);
  platform::Guid guid;
  uint32_t size = 0, children = 0;
  ASSERT_TRUE(c.Copy(guid.bytes.data(), 16) && c.U32(size) && c.U32(children));
  EXPECT_EQ(guid, kOpen);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(children, 1u);
  // Each tree record is 24 fixed bytes plus its data, here the name bytes: 24 for the root + 27
  // for "top" + 29 for "child" = 80.
  EXPECT_EQ(reply.data.size(), 24u + (24 + 3) + (24 + 5));
}

TEST_F(Browsing, FetchOfAnEmptyGroupSendsItsBareRecord) {
  TestClient admin = As(u"Admin");
  const Packet reply = Ask(admin, GroupRequest(7, kEmpty));
  ASSERT_EQ(reply.command, 8u);
  // An empty group still sends its root record: the GUID, a zero data size and a zero child count.
  ASSERT_EQ(reply.data.size(), 24u);
  EXPECT_EQ(std::memcmp(reply.data.data(), kEmpty.bytes.data(), 16), 0);
  EXPECT_EQ(platform::LoadU32(reply.data.data() + 16), 0u);
  EXPECT_EQ(platform::LoadU32(reply.data.data() + 20), 0u);
}

TEST_F(Browsing, FetchFailures) {
  struct Case {
    const char16_t* user;
    Bytes request;
    uint32_t status;
    std::u16string text;
  };
  // A missing GUID or one extra header byte gives status 1. An unknown GUID or a macro's GUID
  // gives 7. A denied user gives 8. Command 109 runs the same checks.
  const Case cases[] = {
      {u"bob", PacketBuilder(7).Build(), 1, u"Invalid packet header size"},
      {u"bob", PacketBuilder(7).Raw(kOpen.bytes.data(), 16).Zeros(1).Build(), 1,
       u"Invalid packet header size"},
      {u"bob", GroupRequest(7, TestGuid(77)), 7, u"Requested macro group was not found"},
      {u"bob", GroupRequest(7, kMacro), 7, u"Requested macro group was not found"},
      {u"carl", GroupRequest(7, kMembers), 8,
       u"Access to the requested group is denied for this user"},
      {u"bob", GroupRequest(7, kExcluding), 8,
       u"Access to the requested group is denied for this user"},
      {u"Admin", PacketBuilder(109).Build(), 1, u"Invalid packet header size"},
      {u"Admin", GroupRequest(109, TestGuid(77)), 7, u"Requested macro group was not found"},
  };
  for (const Case& c : cases) {
    TestClient client = As(c.user);
    const Packet reply = Ask(client, c.request);
    EXPECT_EQ(reply.command, 0u);
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.text(), c.text);
    // The session stays logged in.
    const Packet again = Ask(client, PacketBuilder(5).Build());
    EXPECT_EQ(again.command, 6u);
  }
}

TEST_F(Browsing, ReadOnlyGroupCanBeFetched) {
  TestClient client = As(u"carl");
  // Carl's list rights for Default are 0, yet fetching that group still succeeds.
  EXPECT_EQ(Ask(client, GroupRequest(7, kDefault)).command, 8u);
}

TEST_F(Browsing, AccessSettings) {
  TestClient admin = As(u"Admin");
  // The reply header holds the GUID at 24, the flags at 40, the owner UID at 44 and the entry
  // count at 48. The data part holds one (UID, grant) pair of u32s per entry.
  const Packet none = Ask(admin, GroupRequest(109, kDefault));
  ASSERT_EQ(none.command, 110u);
  EXPECT_EQ(none.header_size, 52u);
  EXPECT_EQ(none.data_size, 0u);
  EXPECT_EQ(none.U32(40), GroupOpen | GroupReadOnly);
  EXPECT_EQ(none.U32(44), 0u);
  EXPECT_EQ(none.U32(48), 0u);

  const Packet two = Ask(admin, GroupRequest(109, kExcluding));
  ASSERT_EQ(two.command, 110u);
  EXPECT_EQ(std::memcmp(two.header.data() + 24, kExcluding.bytes.data(), 16), 0);
  EXPECT_EQ(two.U32(40), GroupOpen);
  EXPECT_EQ(two.U32(44), 1u);
  EXPECT_EQ(two.U32(48), 2u);
  ASSERT_EQ(two.data.size(), 16u);
  EXPECT_EQ(platform::LoadU32(two.data.data()), 3u);  // carl, no grant
  EXPECT_EQ(platform::LoadU32(two.data.data() + 4), 0u);
  EXPECT_EQ(platform::LoadU32(two.data.data() + 8), 2u);  // bob

  const Packet member = Ask(admin, GroupRequest(109, kMembers));
  ASSERT_EQ(member.data.size(), 8u);
  EXPECT_EQ(platform::LoadU32(member.data.data()), 2u);
  // The store keeps the grant bit in the entry word, but the reply reports it as a separate value
  // of 1.
  EXPECT_EQ(platform::LoadU32(member.data.data() + 4), 1u);  // the grant bit became 1
}

// A separate server is needed for a store where the ordinary user can see no group at all.
TEST(BrowsingEmpty, NothingVisibleGivesAnEmptyList) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  store.User(u"dora", u"pw", 0);
  store.Group(TestGuid(5), u"Closed", 0, 1);
  ASSERT_TRUE(store.SaveTo(server.data_file()));
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login(u"dora", u"pw"));
    ASSERT_TRUE(client.Send(PacketBuilder(5).Build()));
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, 6u);
    EXPECT_EQ(reply->header_size, 28u);
    // An empty list keeps the 28-byte header with a count of 0 and carries no data.
    EXPECT_EQ(reply->data_size, 0u);
    EXPECT_EQ(reply->U32(24), 0u);
  }
  EXPECT_EQ(server.Stop(), 1);
}

TEST(BrowsingLarge, ListLargerThanTheSendBufferGoesInOnePayload) {
  ServerProcess server;
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  // Forty groups with 30-unit names; each name repeats one letter picked by i % 26.
  for (uint8_t i = 0; i < 40; ++i) store.Group(TestGuid(100 + i), std::u16string(30, u'a' + i % 26), 1);
  ASSERT_TRUE(store.SaveTo(server.data_file()));
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.Login(u"Admin", u"OwnerCode"));
    ASSERT_TRUE(client.Send(PacketBuilder(5).Build()));
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->U32(24), 40u);
    // Each record is 28 bytes plus 60 bytes for 30 UTF-16 units, so 40 × 88 = 3520 bytes arrive in
    // this single reply.
    EXPECT_EQ(reply->data_size, 40u * (28 + 60));
    EXPECT_EQ(Parse(*reply).size(), 40u);
  }
  EXPECT_EQ(server.Stop(), 1);
}

}  // namespace
}  // namespace testing_support
