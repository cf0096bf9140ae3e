// Overlapping fetches of an unchanged group share one snapshot; a change makes a new one.
#include <gtest/gtest.h>

#include "commands/snapshot_cache.h"
#include "store/user_account.h"
#include "support/in_process_server.h"
#include "support/macro_requests.h"
#include "support/store_builder.h"
#include "support/test_client.h"

namespace testing_support {
namespace {

const platform::Guid kBig = TestGuid(42);

void FillBigGroup(CMVS5Data& data) {
  data.AddUser(UserAccount{u"Admin", u"OwnerCode", UserAdmin, 0});
  AddBigGroup(data, kBig, u"Big");
}

TEST(SnapshotCache, OverlappingFetchesShareOneSnapshot) {
  InProcessServer server(&FillBigGroup);
  TestClient slow(server.port(), false, 16 * 1024);
  TestClient quick(server.port());
  ASSERT_TRUE(slow.Login(u"Admin", u"OwnerCode"));
  ASSERT_TRUE(quick.Login(u"Admin", u"OwnerCode"));
  const Bytes fetch = PacketBuilder(7).Raw(kBig.bytes.data(), 16).Build();

  const uint64_t made = SnapshotsAdded();
  ASSERT_TRUE(slow.Send(fetch));  // its reply stays in flight: nobody reads it yet
  ASSERT_TRUE(server.WaitForCachedSnapshots(1));
  ASSERT_TRUE(quick.Send(fetch));
  auto second = quick.Read(30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->command, 8u);
  EXPECT_EQ(SnapshotsAdded() - made, 1u);  // the second fetch found the first one's snapshot
  EXPECT_EQ(server.CachedSnapshots(), 1u);

  auto first = slow.Read(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 24u + kBigGroupMacros * (24 + kBigGroupMacroSize));
  EXPECT_EQ(first->data, second->data);
  EXPECT_TRUE(server.WaitForCachedSnapshots(0));  // the last send released it

  // A change of the group (its revision) makes the next fetch serialise the tree again.
  {
    CMVS5Data& data = server.settings().data;
    platform::ScopedLock guard(data.Lock(), platform::LockMode::Exclusive);
    CMVS5MacroGroup* group = data.FindGroup(kBig);
    const std::vector<std::byte> changed(1000, std::byte{0xEE});
    group->children().front()->SetData(changed);
    group->children().front()->TouchGroup();
  }
  ASSERT_TRUE(quick.Send(fetch));
  auto third = quick.Read(30s);
  ASSERT_TRUE(third);
  EXPECT_EQ(SnapshotsAdded() - made, 2u);
  EXPECT_NE(third->data, second->data);
  EXPECT_EQ(third->data[48], std::byte{0xEE});  // the first child's data, after two headers
}

// A session may still be sending a deleted group's snapshot when a group with the same GUID is
// created; both start at revision 0, and the new one must never be served the old tree.
TEST(SnapshotCache, RecreatedGroupNeverGetsTheDeletedGroupsTree) {
  const platform::Guid guid = TestGuid(43);
  const Node old_tree{guid, "", {{TestGuid(44), "old macro", {}}}};
  InProcessServer server([&](CMVS5Data& data) {
    data.AddUser(UserAccount{u"Admin", u"OwnerCode", UserAdmin, 0});
    auto group = std::make_unique<CMVS5MacroGroup>();
    group->set_guid(guid);
    group->set_name(u"Doomed");
    group->set_owner_uid(1);
    auto macro = std::make_unique<CMVS5Macro>();
    macro->set_guid(TestGuid(44));
    const std::string text = "old macro";
    macro->SetData({reinterpret_cast<const std::byte*>(text.data()), text.size()});
    group->InsertChild(std::move(macro), -1);
    data.AppendGroup(std::move(group));
  });
  CMVServer5& s = server.server();
  // Stands for a slow session that is still sending the old tree.
  PayloadRef in_flight;
  {
    platform::ScopedLock store(server.settings().data.Lock(), platform::LockMode::Shared);
    platform::ScopedLock cache(s.snapshot_cache.lock, platform::LockMode::Exclusive);
    in_flight = PayloadRef(server.settings().data.FindGroup(guid)->MakeSnapshot());
    AddSnapshot(s.snapshot_cache, in_flight.get());
  }
  TestClient admin(server.port());
  ASSERT_TRUE(admin.Login(u"Admin", u"OwnerCode"));
  ASSERT_EQ(FetchTree(admin, guid), old_tree);  // served from the cache
  EXPECT_EQ(Exchange(admin, DeleteRequest({guid})).status(), 0u);
  EXPECT_EQ(Exchange(admin, CreateGroupRequest(guid, u"Doomed")).status(), 0u);
  EXPECT_EQ(FetchTree(admin, guid), (Node{guid, "", {}}));
  EXPECT_EQ(in_flight->size, Record(old_tree).size());  // the old tree is still whole
  in_flight.reset();
  EXPECT_TRUE(server.WaitForCachedSnapshots(0));
}

}  // namespace
}  // namespace testing_support
