// Macro editing: lock and unlock (9), add (10), delete (14), update (15) and move (16). Every
// failure in its order, the lock model across sessions, where new and moved macros land, what a
// fetch shows after each change, and trees far deeper than any stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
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

// IsStatus compares these texts exactly, character for character.
constexpr char16_t kHeaderSize[] = u"Invalid packet header size";
constexpr char16_t kDataSize[] = u"Invalid macro data size";
constexpr char16_t kEmptyPath[] = u"Macro path is empty";
constexpr char16_t kNoGroup[] = u"Specified macro group was not found";
constexpr char16_t kNoAccess[] = u"You do not have access to the specified macro group";
constexpr char16_t kNoWrite[] = u"You do not have write access to the specified macro group";
constexpr char16_t kNoMacro[] = u"Macro was not found";
constexpr char16_t kCannotLock[] =
    u"Cannot lock specified macro now. It is already locked by another client";
constexpr char16_t kTargetLocked[] = u"Target macro is locked by another client";
constexpr char16_t kSourceLocked[] = u"Source macro is locked by another client";
constexpr char16_t kNotYourGroup[] = u"You cannot delete macro group that does not belong to you";
constexpr char16_t kBadUpdate[] = u"Invalid update data - either packet data size of macro data";
constexpr char16_t kMoveGroup[] = u"Cannot move macro group";
constexpr char16_t kIntoItself[] = u"Cannot move a macro into itself or into its own subtree";
constexpr char16_t kClash[] = u"Macro with the same GUID already exists in the target macro";

// Lock flags: bit 0 lock, bit 1 the whole subtree.
constexpr uint32_t kUnlock = 0, kLock = 1, kUnlockTree = 2, kLockTree = 3;

// A macro GUID: `n` in the first field, `tag` telling families apart. Every byte differs from its
// neighbours, so a text that prints the fields in the wrong byte order shows it.
platform::Guid G(uint32_t n, uint8_t tag = 0xE7) {
  // Bytes 0-3 are replaced by n and byte 4 holds the tag, so G(3) and G(3, 0xDE) differ only in
  // byte 4. The other bytes are the same for every GUID.
  platform::Guid g{{0, 0, 0, 0, tag, 0x4D, 0xA1, 0x3C, 0x9B, 0x10, 0x62, 0xF5, 0x08, 0xD3, 0x71,
                    0x2E}};
  platform::StoreU32(reinterpret_cast<std::byte*>(g.bytes.data()), n);
  return g;
}

// The braced registry form: the first three fields little-endian, the last eight bytes in order.
std::u16string Braced(const platform::Guid& guid) {
  // Bytes 0-3 form the first field as a little-endian 32-bit value, and bytes 4-5 and 6-7 the next
  // two as 16-bit values. The last eight bytes print in order, so the GUID with bytes 01 to 10
  // prints as {04030201-0605-0807-090A-0B0C0D0E0F10}.
  const auto& b = guid.bytes;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24,
                static_cast<unsigned>(b[4] | b[5] << 8), static_cast<unsigned>(b[6] | b[7] << 8),
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  // The braced text is 38 characters. The 40-byte buffer also holds snprintf's terminating NUL,
  // and each char widens to one UTF-16 unit.
  return std::u16string(text, text + 38);
}

// Each UTF-16 unit is truncated to a char. It is used only to print ASCII status texts in failure
// messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

::testing::AssertionResult IsStatus(const Packet& reply, uint32_t status,
                                    std::u16string_view text = u"") {
  if (reply.command != 0) return ::testing::AssertionFailure() << "command " << reply.command;
  if (reply.status() != status || reply.text() != text) {
    return ::testing::AssertionFailure()
           << "status " << reply.status() << " \"" << Narrow(reply.text()) << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Callers that fetch large groups raise the limit.
std::optional<Node> Tree(TestClient& client, const platform::Guid& group,
                         std::chrono::milliseconds limit = 10s) {
  const Packet reply = Ask(client, FetchGroupRequest(group), limit);
  if (reply.command != 8) return std::nullopt;
  return ParseRecord(reply.data);
}

// The node at `below` (GUIDs under the root), or null.
const Node* Find(const Node& root, const GuidPath& below) {
  const Node* node = &root;
  for (const platform::Guid& guid : below) {
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const Node& child) { return child.guid == guid; });
    if (it == node->children.end()) return nullptr;
    node = &*it;
  }
  return node;
}

// A MacroPath whose count need not match the GUIDs that follow.
Bytes RawPath(uint32_t count, const GuidPath& guids) {
  // Path writes its GUID count in its first four bytes; this overwrites it so that the count and
  // the GUIDs that follow disagree.
  Bytes out = Path(guids);
  platform::StoreU32(out.data(), count);
  return out;
}

// The index is sent as its 32-bit two's-complement pattern: -1 becomes 0xFFFFFFFF and INT32_MIN
// becomes 0x80000000.
Bytes Index(int32_t index) { return U32Bytes(static_cast<uint32_t>(index)); }

Bytes WithData(uint32_t command, Bytes data) {
  return PacketBuilder(command).Data(std::move(data)).Build();
}

// Drops the last n bytes; n must not exceed the size.
Bytes Cut(Bytes bytes, size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

// Appends n zero bytes.
Bytes Padded(Bytes bytes, size_t n) {
  bytes.resize(bytes.size() + n);
  return bytes;
}

// A record with its header word at `offset` (16 data size, 20 child count) replaced.
Bytes Patched(Bytes record, size_t offset, uint32_t value) {
  platform::StoreU32(record.data() + offset, value);
  return record;
}

// A lock request whose count and GUIDs are given separately, `extra` zero bytes after them.
Bytes LockRaw(uint32_t flags, uint32_t count, const GuidPath& guids, size_t extra = 0) {
  // The header is 24 + 4 (flags) + 4 (count) + 16 per GUID + `extra`. One GUID gives 48, as
  // LocksAcrossTwoSessions asserts.
  PacketBuilder builder(9);
  builder.U32(flags).U32(count);
  for (const platform::Guid& guid : guids) builder.Raw(guid.bytes.data(), 16);
  return builder.Zeros(extra).Build();
}

// Add's data part is the parent path, then the position index, then the new macro's record.
Bytes AddData(const GuidPath& parent, int32_t index, const Bytes& record) {
  return Concat({Path(parent), Index(index), record});
}

// Move's data part is the source path, the target path, then the index: 12 + 16 × (GUIDs in both
// paths) bytes.
Bytes MoveData(const GuidPath& source, const GuidPath& target, int32_t index) {
  return Concat({Path(source), Path(target), Index(index)});
}

const platform::Guid kDefault = {{0xC5, 0x38, 0x60, 0x08, 0x1C, 0x7A, 0x01, 0x49, 0xA8, 0xC5, 0xEF,
                                  0x34, 0xE1, 0xD8, 0xBF, 0xB2}};
// bob owns and writes kWork, carl reads it, dora has no access; bob alone writes kOther and
// kDoomed; everybody writes kShared (owned by the administrator) and kRooted; kPrivate is closed
// to all but administrators.
const platform::Guid kWork = TestGuid(1), kOther = TestGuid(2), kShared = TestGuid(3),
                     kDoomed = TestGuid(4), kRooted = TestGuid(5), kPrivate = TestGuid(6),
                     kUnknown = TestGuid(99);
// kWork:  top { a { a1 }, b { b1 (a1's GUID), b5 (held's GUID) } }, held { hc }, below { bc }.
// The suite's holder session keeps held and bc locked.
const platform::Guid kTop = G(1), kA = G(2), kA1 = G(3), kB = G(4), kB1 = G(3), kB5 = G(5),
                     kHeld = G(5), kHeldChild = G(6), kBelow = G(7), kBelowChild = G(8),
                     kUnknownMacro = G(999);

// Picks one of the suite's long-lived sessions in the failure tables.
enum Who { Bob, Carl, Dora, Admin };

class MacroEditing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Some sessions stay idle for the whole suite and must not time out.
    server_ = new ServerProcess("NetworkTimeout=600");
    StoreBuilder store;
    store.User(u"Admin", u"OwnerCode", UserAdmin);  // UID 1
    // User returns the new UID, which is used for owners and access entries below.
    const uint32_t bob = store.User(u"bob", u"pw", 0);
    const uint32_t carl = store.User(u"carl", u"pw", 0);
    store.User(u"dora", u"pw", 0);
    store.Group(kDefault, u"Default Group", GroupOpen | GroupReadOnly);
    CMVS5MacroGroup& work =
        store.Group(kWork, u"Work", 0, bob, {bob | AccessEntryGrant, carl});
    CMVS5Macro& top = store.Macro(work, kTop, "top");
    store.Macro(store.Macro(top, kA, "a"), kA1, "a1");
    CMVS5Macro& b = store.Macro(top, kB, "b");
    store.Macro(b, kB1, "b1");
    store.Macro(b, kB5, "b5");
    store.Macro(store.Macro(work, kHeld, "held"), kHeldChild, "hc");
    store.Macro(store.Macro(work, kBelow, "below"), kBelowChild, "bc");
    store.Macro(store.Group(kOther, u"Other", 0, bob, {bob | AccessEntryGrant}), G(20), "o1");
    store.Group(kShared, u"Shared", GroupOpen, 1);
    store.Macro(store.Group(kDoomed, u"Doomed", 0, bob, {bob | AccessEntryGrant}), G(30), "x");
    CMVS5MacroGroup& rooted = store.Group(kRooted, u"Rooted", GroupOpen, bob);
    // kRooted's root carries data of its own, "root", which UpdateOfAGroupRoot clears and
    // replaces.
    const std::string root_data = "root";
    rooted.SetData({reinterpret_cast<const std::byte*>(root_data.data()), root_data.size()});
    store.Macro(rooted, G(40), "r1");
    store.Group(kPrivate, u"Private", 0, 1);
    ASSERT_TRUE(store.SaveTo(server_->data_file()));
    ASSERT_TRUE(server_->StartAndWaitReady());

    // These sessions live for the whole suite. Tests that need fresh sessions open their own with
    // As.
    bob_ = new TestClient(As(u"bob"));
    carl_ = new TestClient(As(u"carl"));
    dora_ = new TestClient(As(u"dora"));
    admin_ = new TestClient(As(u"Admin"));
    // holder_ is a second bob session, so its locks block bob_ even though both log in as the same
    // user.
    holder_ = new TestClient(As(u"bob"));
    ASSERT_TRUE(IsStatus(Ask(*holder_, LockRequest(kLock, {kWork, kHeld})), 0));
    // Only bc is locked, so kBelow itself stays free while one of its descendants is held.
    ASSERT_TRUE(IsStatus(Ask(*holder_, LockRequest(kLock, {kWork, kBelow, kBelowChild})), 0));
  }
  static void TearDownTestSuite() {
    // The clients are deleted before Stop, so their sessions end first.
    for (TestClient* client : {bob_, carl_, dora_, admin_, holder_}) delete client;
    EXPECT_EQ(server_->Stop(), 1);
    delete server_;
  }

  static TestClient As(const char16_t* name) { return LoggedIn(server_->port(), name); }
  // Admin, and any value not listed, falls through to the administrator's session.
  static TestClient& Client(Who who) {
    switch (who) {
      case Bob: return *bob_;
      case Carl: return *carl_;
      case Dora: return *dora_;
      case Admin: break;
    }
    return *admin_;
  }

  // Everything a failed request could have changed and a client can see: the administrator's
  // group list and every group's tree.
  struct State {
    Bytes list;
    std::vector<std::optional<Node>> trees;
    friend bool operator==(const State&, const State&) = default;
  };
  static State Current() {
    // The list is kept as raw data bytes, so a change to order, names or rights shows.
    State state{Ask(*admin_, PacketBuilder(5).Build()).data, {}};
    // kPrivate is not fetched. kWork sits at index 1, which ExpectFailures relies on.
    for (const platform::Guid& group : {kDefault, kWork, kOther, kShared, kDoomed, kRooted})
      state.trees.push_back(Tree(*admin_, group));
    return state;
  }

  struct Failure {
    const char* what;
    Who who;
    Bytes request;
    uint32_t status;
    std::u16string text;
  };
  // Each request gets its status and text, changes nothing and leaves its session logged in;
  // none of them publishes a change.
  static void ExpectFailures(const std::vector<Failure>& cases) {
    // A separate administrator session, opened before the cases, that must receive nothing pushed
    // while they run.
    TestClient watcher = As(u"Admin");
    for (const Failure& c : cases) {
      SCOPED_TRACE(c.what);
      const State before = Current();
      // kWork's tree must exist so that it can be printed when the state differs.
      ASSERT_TRUE(before.trees[1]);
      EXPECT_TRUE(IsStatus(Ask(Client(c.who), c.request), c.status, c.text));
      EXPECT_TRUE(Current() == before) << Describe(*before.trees[1]);
      EXPECT_EQ(Ask(Client(c.who), PacketBuilder(5).Build()).command, 6u);
    }
    EXPECT_TRUE(watcher.Silent(200ms));
    // The change fetch is then answered by a status reply 14 rather than a change.
    EXPECT_TRUE(IsStatus(Ask(watcher, FetchChangeRequest()), 14));
  }

  struct Step {
    const char* what;
    TestClient* who;
    Bytes request;
    uint32_t status;
    std::u16string text;
  };
  // The steps run in order. A failed step is reported, and the later steps still run.
  static void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      EXPECT_TRUE(IsStatus(Ask(*step.who, step.request), step.status, step.text)) << step.what;
    }
  }

  static ServerProcess* server_;
  static TestClient *bob_, *carl_, *dora_, *admin_, *holder_;
};

ServerProcess* MacroEditing::server_ = nullptr;
TestClient* MacroEditing::bob_ = nullptr;
TestClient* MacroEditing::carl_ = nullptr;
TestClient* MacroEditing::dora_ = nullptr;
TestClient* MacroEditing::admin_ = nullptr;
TestClient* MacroEditing::holder_ = nullptr;

// The checks run in this order: header size, group lookup (a macro's GUID is not a group), access,
// write access (the read-only Default Group included), then macro lookup down the path. Because a
// lies under top, it is not found as a top-level macro. Lock conflicts come last, and a subtree
// lock is refused when any descendant is held. Each case holds a later problem that the earlier
// check must report instead.
TEST_F(MacroEditing, LockFailuresInTheirOrder) {
  // The header must be exactly 32 + 16 × count bytes, and this is checked before the empty-path
  // test. Counts whose product wraps are refused too: 0x10000001 × 16 is 0x100000010, which plus
  // 32 is 48 in 32 bits, exactly the size of the one-GUID request sent.
  ExpectFailures({
      {"header 24", Bob, PacketBuilder(9).Build(), 1, kHeaderSize},
      {"header 28, no path", Bob, PacketBuilder(9).U32(kLock).Build(), 1, kHeaderSize},
      {"header 32, count 0, before the path test", Bob, LockRaw(kLock, 0, {}), 1, kHeaderSize},
      {"unlock, header 32, count 0", Bob, LockRaw(kUnlock, 0, {}), 1, kHeaderSize},
      {"header 48, count 0", Bob, LockRaw(kLock, 0, {kWork}), 1, kHeaderSize},
      {"header 48, count 2", Bob, LockRaw(kLock, 2, {kWork}), 1, kHeaderSize},
      {"header 64, count 1", Bob, LockRaw(kLock, 1, {kWork, kTop}), 1, kHeaderSize},
      {"header 49, count 1", Bob, LockRaw(kLock, 1, {kWork}, 1), 1, kHeaderSize},
      {"count 0xFFFFFFF0", Bob, LockRaw(kLock, 0xFFFFFFF0, {kWork}), 1, kHeaderSize},
      {"count 0x10000001, 48 in 32 bits", Bob, LockRaw(kLock, 0x10000001, {kWork}), 1,
       kHeaderSize},
      {"unknown group", Bob, LockRequest(kLock, {kUnknown, kTop}), 7, kNoGroup},
      {"a macro's GUID as the group", Bob, LockRequest(kLock, {kTop}), 7, kNoGroup},
      {"unknown group before access", Dora, LockRequest(kLock, {kUnknown}), 7, kNoGroup},
      {"no access", Dora, LockRequest(kLock, {kWork, kTop}), 8, kNoAccess},
      {"no access before an unknown macro", Dora, LockRequest(kLock, {kWork, kUnknownMacro}), 8,
       kNoAccess},
      {"read only", Carl, LockRequest(kLock, {kWork, kTop}), 8, kNoWrite},
      {"read only, unlock", Carl, LockRequest(kUnlock, {kWork, kTop}), 8, kNoWrite},
      {"read only before the lock test", Carl, LockRequest(kLock, {kWork, kHeld}), 8, kNoWrite},
      {"the Default Group", Bob, LockRequest(kLock, {kDefault}), 8, kNoWrite},
      {"unknown macro", Bob, LockRequest(kLock, {kWork, kTop, kUnknownMacro}), 7, kNoMacro},
      {"a macro below the top level", Bob, LockRequest(kLock, {kWork, kA}), 7, kNoMacro},
      {"held by another session", Bob, LockRequest(kLock, {kWork, kHeld}), 10, kCannotLock},
      {"held, subtree", Bob, LockRequest(kLockTree, {kWork, kHeld}), 10, kCannotLock},
      {"a descendant held, subtree", Bob, LockRequest(kLockTree, {kWork, kBelow}), 10,
       kCannotLock},
      {"administrator, a group with held macros", Admin, LockRequest(kLockTree, {kWork}), 10,
       kCannotLock},
  });
  // The refused requests locked nothing: another session locks those nodes.
  for (const GuidPath& path : {GuidPath{kWork, kBelow}, GuidPath{kWork, kTop}, GuidPath{kWork}}) {
    EXPECT_TRUE(IsStatus(Ask(*admin_, LockRequest(kLock, path)), 0));
    EXPECT_TRUE(IsStatus(Ask(*admin_, LockRequest(kUnlock, path)), 0));
  }
}

// Order shown: the fixed sizes, empty path, group, access, write, parent macro, then the record's
// own structure, then its contents, and last a clash with a GUID the parent already has. A
// truncated record goes unnoticed while the group or parent is unknown. A byte after a valid
// record is refused for size, but a record with an empty-data node (12) or repeated sibling GUIDs
// (11) is reported for that first, naming the node's GUID.
TEST_F(MacroEditing, AddFailuresInTheirOrder) {
  const Node fresh{G(500), "fresh", {}};
  const Node empty{G(501), "", {}};
  const Node dup{G(502), "x", {{G(503), "1", {}}, {G(504), "2", {}}, {G(503), "3", {}}}};
  // Its bytes count up one by one, so the expected text shows each field's byte order.
  const platform::Guid odd = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                               0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
  // Only the grandchild has empty data, and the error names G(512).
  const Node deep_empty{G(510), "x", {{G(511), "y", {{G(512), "", {}}}}}};
  // The repeated GUID sits two levels down, under y.
  const Node deep_dup{G(520), "x", {{G(521), "y", {{G(522), "1", {}}, {G(522), "2", {}}}}}};
  // Add's minimum size is 32 + 16 × count: the count, the index and a 24-byte record header
  // besides the GUIDs. Count 0x0FFFFFFF gives 0xFFFFFFF0 + 32, which is 16 in 32 bits, and
  // 0xFFFFFFFE gives 0; both are still refused.
  ExpectFailures({
      {"no data part", Bob, PacketBuilder(10).Build(), 1, kDataSize},
      {"7 bytes", Bob, WithData(10, Bytes(7)), 1, kDataSize},
      {"record header cut short", Bob, WithData(10, Concat({Path({kWork}), Index(0), Bytes(23)})),
       1, kDataSize},
      {"count 0xFFFFFFF0", Bob,
       WithData(10, Concat({RawPath(0xFFFFFFF0, {kWork}), Index(0), Record(fresh)})), 1, kDataSize},
      {"count 0x0FFFFFFF, 16 in 32 bits", Bob,
       WithData(10, Concat({RawPath(0x0FFFFFFF, {kWork}), Index(0), Record(fresh)})), 1, kDataSize},
      {"count 0xFFFFFFFE, 0 in 32 bits", Bob,
       WithData(10, Concat({RawPath(0xFFFFFFFE, {kWork}), Index(0), Record(fresh)})), 1, kDataSize},
      {"empty path", Bob, WithData(10, AddData({}, 0, Record(fresh))), 9, kEmptyPath},
      {"unknown group", Bob, AddRequest({kUnknown}, 0, fresh), 7, kNoGroup},
      {"unknown group before a truncated record", Bob,
       WithData(10, AddData({kUnknown}, 0, Cut(Record(fresh), 1))), 7, kNoGroup},
      {"unknown group before empty data", Bob, AddRequest({kUnknown}, 0, empty), 7, kNoGroup},
      {"no access before a duplicate", Dora, AddRequest({kWork}, 0, dup), 8, kNoAccess},
      {"read only", Carl, AddRequest({kWork}, 0, fresh), 8, kNoWrite},
      {"the Default Group", Bob, AddRequest({kDefault}, 0, fresh), 8, kNoWrite},
      {"unknown parent", Bob, AddRequest({kWork, kUnknownMacro}, 0, fresh), 7, kNoMacro},
      {"unknown parent before empty data", Bob, AddRequest({kWork, kUnknownMacro}, 0, empty), 7,
       kNoMacro},
      {"record one byte short", Bob, WithData(10, AddData({kWork}, 0, Cut(Record(fresh), 1))), 1,
       kDataSize},
      {"a child record missing", Bob,
       WithData(10, AddData({kWork}, 0, Patched(Record(fresh), 20, 1))), 1, kDataSize},
      {"data size near 2^32", Bob,
       WithData(10, AddData({kWork}, 0, Patched(Record(fresh), 16, 0xFFFFFFF0))), 1, kDataSize},
      {"one byte after the record", Bob,
       WithData(10, Padded(AddData({kWork}, 0, Record(fresh)), 1)), 1, kDataSize},
      {"top node without data", Bob, AddRequest({kWork}, 0, {odd, "", {}}), 12,
       u"Error adding new macro {04030201-0605-0807-090A-0B0C0D0E0F10}"},
      {"no data and a byte after the record", Bob,
       WithData(10, Padded(AddData({kWork}, 0, Record({odd, "", {}})), 1)), 12,
       u"Error adding new macro {04030201-0605-0807-090A-0B0C0D0E0F10}"},
      {"grandchild without data", Bob, AddRequest({kWork}, 0, deep_empty), 12,
       u"Error adding new macro " + Braced(G(512))},
      {"siblings sharing a GUID", Bob, AddRequest({kWork}, 0, dup), 11,
       u"Error adding new macro " + Braced(G(503))},
      {"grandchildren sharing a GUID", Bob, AddRequest({kWork, kTop}, -1, deep_dup), 11,
       u"Error adding new macro " + Braced(G(522))},
      {"siblings sharing a GUID and a byte after the record", Bob,
       WithData(10, Padded(AddData({kWork}, 0, Record(dup)), 1)), 11,
       u"Error adding new macro " + Braced(G(503))},
      {"a duplicate under a GUID the parent has", Bob,
       AddRequest({kWork}, 0, {kTop, "x", {{G(530), "1", {}}, {G(530), "2", {}}}}), 11,
       u"Error adding new macro " + Braced(G(530))},
      {"empty data under a GUID the parent has", Bob,
       AddRequest({kWork}, 0, {kTop, "x", {{G(531), "", {}}}}), 12,
       u"Error adding new macro " + Braced(G(531))},
      {"GUID of a top-level macro", Bob, AddRequest({kWork}, 0, {kTop, "again", {}}), 1,
       u"Macro with this GUID already exists: " + Braced(kTop)},
      {"GUID of a child of a macro", Bob, AddRequest({kWork, kTop}, -1, {kA, "again", {}}), 1,
       u"Macro with this GUID already exists: " + Braced(kA)},
  });
}

// Order shown: size, empty path, group, access, write (for a whole group too), macro lookup, then
// locks held by other sessions anywhere in the target's subtree (status 10). Only then, for a
// whole group, comes ownership, so even an administrator cannot delete a group he does not own.
TEST_F(MacroEditing, DeleteFailuresInTheirOrder) {
  // The data part must be exactly 4 + 16 × count bytes. Count 0x10000000 makes the product 2^32,
  // so the sum wraps to 4, and the request is still refused.
  ExpectFailures({
      {"no data part", Bob, PacketBuilder(14).Build(), 1, kDataSize},
      {"3 bytes", Bob, WithData(14, Bytes(3)), 1, kDataSize},
      {"GUID cut short", Bob, WithData(14, Cut(Path({kWork}), 1)), 1, kDataSize},
      {"count 0xFFFFFFF0", Bob, WithData(14, RawPath(0xFFFFFFF0, {kWork})), 1, kDataSize},
      {"count 0x10000000, 4 in 32 bits", Bob, WithData(14, RawPath(0x10000000, {kWork})), 1,
       kDataSize},
      {"empty path", Bob, WithData(14, Path({})), 9, kEmptyPath},
      {"unknown group", Bob, DeleteRequest({kUnknown}), 7, kNoGroup},
      {"a macro's GUID as the group", Bob, DeleteRequest({kTop}), 7, kNoGroup},
      {"no access", Dora, DeleteRequest({kWork, kTop}), 8, kNoAccess},
      {"read only", Carl, DeleteRequest({kWork, kTop}), 8, kNoWrite},
      {"read only, a group", Carl, DeleteRequest({kWork}), 8, kNoWrite},
      {"unknown macro", Bob, DeleteRequest({kWork, kTop, kUnknownMacro}), 7, kNoMacro},
      {"held by another session", Bob, DeleteRequest({kWork, kHeld}), 10, kTargetLocked},
      {"a descendant held", Bob, DeleteRequest({kWork, kBelow}), 10, kTargetLocked},
      {"the owner, a group with held macros", Bob, DeleteRequest({kWork}), 10, kTargetLocked},
      {"held macros before ownership", Admin, DeleteRequest({kWork}), 10, kTargetLocked},
      {"an administrator who is not the owner", Admin, DeleteRequest({kOther}), 8, kNotYourGroup},
      {"a writer who is not the owner", Bob, DeleteRequest({kShared}), 8, kNotYourGroup},
  });
}

// Order shown: size, empty path, group, access, write, macro lookup, then the record, then locks.
// In the record, each child record must name an existing child of the node it sits under, and each
// named node must carry data.
TEST_F(MacroEditing, UpdateFailuresInTheirOrder) {
  const Node data{G(600), "new", {}};
  // The unknown child is there to show that lookup errors are reported before record errors.
  const Node bad{G(600), "new", {{kUnknownMacro, "?", {}}}};
  // The minimum is 28 + 16 × count (the path count, the GUIDs and a record header), so 0x10000000
  // gives 28 in 32 bits. Data that runs short inside the record is refused with kBadUpdate rather
  // than the size text.
  ExpectFailures({
      {"no data part", Bob, PacketBuilder(15).Build(), 1, kDataSize},
      {"3 bytes", Bob, WithData(15, Bytes(3)), 1, kDataSize},
      {"record header cut short", Bob, WithData(15, Concat({Path({kWork, kTop}), Bytes(23)})), 1,
       kDataSize},
      {"count 0xFFFFFFF0", Bob,
       WithData(15, Concat({RawPath(0xFFFFFFF0, {kWork, kTop}), Record(data)})), 1, kDataSize},
      {"count 0x10000000, 28 in 32 bits", Bob,
       WithData(15, Concat({RawPath(0x10000000, {}), Record(data)})), 1, kDataSize},
      {"empty path", Bob, WithData(15, Concat({Path({}), Record(data)})), 9, kEmptyPath},
      {"unknown group", Bob, UpdateRequest({kUnknown, kTop}, data), 7, kNoGroup},
      {"unknown group before a bad record", Bob, UpdateRequest({kUnknown, kTop}, bad), 7, kNoGroup},
      {"no access", Dora, UpdateRequest({kWork, kTop}, data), 8, kNoAccess},
      {"read only", Carl, UpdateRequest({kWork, kTop}, data), 8, kNoWrite},
      {"unknown macro before a bad record", Bob, UpdateRequest({kWork, kUnknownMacro}, bad), 7,
       kNoMacro},
      // The top node and a are named before the unknown child: neither changes.
      {"an unknown child after a known one", Bob,
       UpdateRequest({kWork, kTop}, {G(600), "T", {{kA, "A", {}}, {kUnknownMacro, "?", {}}}}), 1,
       kBadUpdate},
      {"an unknown grandchild", Bob,
       UpdateRequest({kWork, kTop}, {G(600), "T", {{kA, "A", {{kUnknownMacro, "?", {}}}}}}), 1,
       kBadUpdate},
      {"a grandchild named under the wrong child", Bob,
       UpdateRequest({kWork, kTop}, {G(600), "T", {{kA, "A", {{kB5, "?", {}}}}}}), 1, kBadUpdate},
      {"a macro without data", Bob, UpdateRequest({kWork, kTop}, {G(600), "", {}}), 1, kBadUpdate},
      {"a child without data", Bob, UpdateRequest({kWork, kTop}, {G(600), "T", {{kA, "", {}}}}), 1,
       kBadUpdate},
      {"data running past the end", Bob,
       WithData(15, Cut(Concat({Path({kWork, kTop}), Record(data)}), 1)), 1, kBadUpdate},
      {"a child record missing", Bob,
       WithData(15, Concat({Path({kWork, kTop}), Patched(Record(data), 20, 1)})), 1, kBadUpdate},
      {"a bad record before the lock test", Bob, UpdateRequest({kWork, kHeld}, bad), 1, kBadUpdate},
      {"held by another session", Bob, UpdateRequest({kWork, kHeld}, data), 10, kTargetLocked},
      {"child records while a descendant is held", Bob,
       UpdateRequest({kWork, kBelow}, {G(600), "B", {{kBelowChild, "bc2", {}}}}), 10,
       kTargetLocked},
      // Child records make the whole subtree count, not only the nodes they name.
      {"group root naming a free macro", Bob,
       UpdateRequest({kWork}, {kWork, "", {{kTop, "top2", {}}}}), 10, kTargetLocked},
  });
}

// Size comes first. A one-GUID source path is then refused as moving a group, before any lookup,
// and empty paths give 9. Then come source group, source write access, source macro, target
// lookups and rights, the subtree test, source locks, and last a GUID clash among the target's
// children.
TEST_F(MacroEditing, MoveFailuresInTheirOrder) {
  // The size must be exactly 12 + 16 × (source + target counts). Counts 0x10000000 and 0 wrap to
  // 12 and counts 1 and 0x10000000 to 28, each equal to the bytes actually sent, and both are
  // still refused.
  ExpectFailures({
      {"no data part", Bob, PacketBuilder(16).Build(), 1, kDataSize},
      {"11 bytes", Bob, WithData(16, Bytes(11)), 1, kDataSize},
      {"one byte after the index", Bob,
       WithData(16, Padded(MoveData({kWork, kTop}, {kOther}, 0), 1)), 1, kDataSize},
      {"index cut short", Bob, WithData(16, Cut(MoveData({kWork, kTop}, {kOther}, 0), 1)), 1,
       kDataSize},
      {"source count 0xFFFFFFF0", Bob,
       WithData(16, Concat({RawPath(0xFFFFFFF0, {kWork, kTop}), Path({kOther}), Index(0)})), 1,
       kDataSize},
      {"target count 0xFFFFFFF0", Bob,
       WithData(16, Concat({Path({kWork, kTop}), RawPath(0xFFFFFFF0, {kOther}), Index(0)})), 1,
       kDataSize},
      {"counts 0x10000000 and 0, 12 in 32 bits", Bob,
       WithData(16, Concat({U32Bytes(0x10000000), U32Bytes(0), Index(0)})), 1, kDataSize},
      {"counts 1 and 0x10000000, 28 in 32 bits", Bob,
       WithData(16, Concat({Path({kWork}), U32Bytes(0x10000000), Index(0)})), 1, kDataSize},
      {"a bad size before the group test", Bob,
       WithData(16, Padded(MoveData({kWork}, {kOther}, 0), 1)), 1, kDataSize},
      {"a group", Bob, MoveRequest({kWork}, {kOther}, 0), 1, kMoveGroup},
      {"an unknown group, before any lookup", Bob, MoveRequest({kUnknown}, {kUnknown}, 0), 1,
       kMoveGroup},
      {"empty source path", Bob, MoveRequest({}, {kWork}, 0), 9, kEmptyPath},
      {"empty target path", Bob, MoveRequest({kWork, kTop}, {}, 0), 9, kEmptyPath},
      {"unknown source group", Bob, MoveRequest({kUnknown, kTop}, {kWork}, 0), 7, kNoGroup},
      {"unknown source macro before an unknown target group", Bob,
       MoveRequest({kWork, kUnknownMacro}, {kUnknown}, 0), 7, kNoMacro},
      {"unknown target group", Bob, MoveRequest({kWork, kTop}, {kUnknown}, 0), 7, kNoGroup},
      {"unknown target macro", Bob, MoveRequest({kWork, kTop}, {kWork, kUnknownMacro}, 0), 7,
       kNoMacro},
      {"read only source", Carl, MoveRequest({kWork, kTop}, {kWork, kBelow}, 0), 8, kNoWrite},
      {"read only source before an unknown target", Bob,
       MoveRequest({kDefault, kUnknownMacro}, {kUnknown}, 0), 8, kNoWrite},
      {"read only target", Bob, MoveRequest({kWork, kTop}, {kDefault}, 0), 8, kNoWrite},
      {"target without access", Bob, MoveRequest({kWork, kTop}, {kPrivate}, 0), 8, kNoAccess},
      {"into itself", Bob, MoveRequest({kWork, kTop}, {kWork, kTop}, 0), 9, kIntoItself},
      {"into its child", Bob, MoveRequest({kWork, kTop}, {kWork, kTop, kA}, 0), 9, kIntoItself},
      {"into its grandchild", Bob, MoveRequest({kWork, kTop}, {kWork, kTop, kA, kA1}, -1), 9,
       kIntoItself},
      {"into its subtree, before the lock test", Bob,
       MoveRequest({kWork, kBelow}, {kWork, kBelow, kBelowChild}, 0), 9, kIntoItself},
      {"source held by another session", Bob, MoveRequest({kWork, kHeld}, {kOther}, 0), 10,
       kSourceLocked},
      {"a descendant of the source held", Bob, MoveRequest({kWork, kBelow}, {kWork, kTop}, 0), 10,
       kSourceLocked},
      {"held before a GUID clash", Bob, MoveRequest({kWork, kHeld}, {kWork, kTop, kB}, 0), 10,
       kSourceLocked},
      {"target has a child with the source's GUID", Bob,
       MoveRequest({kWork, kTop, kA, kA1}, {kWork, kTop, kB}, 0), 9, kClash},
      {"a group's top level has the source's GUID", Bob,
       MoveRequest({kWork, kTop, kB, kB5}, {kWork}, -1), 9, kClash},
  });
}

TEST_F(MacroEditing, MoveWithUnknownSourceGroupIsAnsweredOnce) {
  TestClient bob = As(u"bob");
  EXPECT_TRUE(IsStatus(Ask(bob, MoveRequest({kUnknown, kTop}, {TestGuid(98), kUnknownMacro}, 0)),
                       7, kNoGroup));
  // Silence for 200 ms shows there was no second answer, and the fetch shows that the session
  // still works.
  EXPECT_TRUE(bob.Silent(200ms));
  EXPECT_TRUE(Tree(bob, kWork));
}

TEST_F(MacroEditing, LocksAcrossTwoSessions) {
  // Both sessions log in as bob, so the steps show that locks belong to a session, not to a user.
  TestClient a = As(u"bob"), b = As(u"bob");
  const platform::Guid p = G(3000), q = G(3001), r = G(3002);
  // Adds the chain p, q, r at the end of kWork.
  ASSERT_TRUE(IsStatus(Ask(a, AddRequest({kWork}, -1, {p, "p", {{q, "q", {{r, "r", {}}}}}})), 0));
  const GuidPath P{kWork, p}, Q{kWork, p, q}, R{kWork, p, q, r};
  // Checks that a one-GUID lock request is the 48 bytes the first step's label states.
  ASSERT_EQ(LockRequest(kLock, {kOther}).size(), 48u);
  // The steps show these rules. A session may lock again what it already holds. Unlocking another
  // session's lock is answered with 0 and changes nothing. A plain lock looks only at its node. A
  // subtree lock is refused when another session holds any node in the subtree, and then takes
  // nothing. A subtree unlock releases the session's own locks below, even when the node itself is
  // not held.
  RunSteps({
      {"header 48, count 1: the group's root", &a, LockRequest(kLock, {kOther}), 0, u""},
      {"refused to another session", &b, LockRequest(kLock, {kOther}), 10, kCannotLock},
      {"released", &a, LockRequest(kUnlock, {kOther}), 0, u""},
      {"free again", &b, LockRequest(kLock, {kOther}), 0, u""},
      {"released by b", &b, LockRequest(kUnlock, {kOther}), 0, u""},

      {"a locks p", &a, LockRequest(kLock, P), 0, u""},
      {"a locks p again", &a, LockRequest(kLock, P), 0, u""},
      {"b is refused", &b, LockRequest(kLock, P), 10, kCannotLock},
      {"b unlocks a's lock: answered, nothing changes", &b, LockRequest(kUnlock, P), 0, u""},
      {"still a's", &b, LockRequest(kLock, P), 10, kCannotLock},
      {"b's subtree unlock changes nothing either", &b, LockRequest(kUnlockTree, P), 0, u""},
      {"still a's, subtree", &b, LockRequest(kLockTree, P), 10, kCannotLock},
      {"a unlocks", &a, LockRequest(kUnlock, P), 0, u""},
      {"b locks", &b, LockRequest(kLock, P), 0, u""},
      {"b unlocks", &b, LockRequest(kUnlock, P), 0, u""},

      {"a unlocks q, held by nobody", &a, LockRequest(kUnlock, Q), 0, u""},
      {"q stays free", &b, LockRequest(kLock, Q), 0, u""},
      {"subtree lock refused: b holds q", &a, LockRequest(kLockTree, P), 10, kCannotLock},
      {"the refused subtree lock locked nothing", &b, LockRequest(kLock, P), 0, u""},
      {"b lets p go", &b, LockRequest(kUnlock, P), 0, u""},
      {"a plain lock looks at p alone", &a, LockRequest(kLock, P), 0, u""},
      {"a plain lock of r below b's q", &a, LockRequest(kLock, R), 0, u""},
      {"b's subtree lock of q refused: a holds r", &b, LockRequest(kLockTree, Q), 10, kCannotLock},
      {"b holds q still", &a, LockRequest(kLock, Q), 10, kCannotLock},
      {"a lets p go", &a, LockRequest(kUnlock, P), 0, u""},
      {"a's subtree unlock of p (not held) releases r", &a, LockRequest(kUnlockTree, P), 0, u""},
      {"b takes q's subtree", &b, LockRequest(kLockTree, Q), 0, u""},
      {"r is b's now", &a, LockRequest(kLock, R), 10, kCannotLock},
      {"b's subtree unlock of p (not held) releases q and r", &b, LockRequest(kUnlockTree, P), 0,
       u""},
      {"a takes p's subtree", &a, LockRequest(kLockTree, P), 0, u""},
      {"q is a's", &b, LockRequest(kLock, Q), 10, kCannotLock},
      {"r is a's", &b, LockRequest(kLock, R), 10, kCannotLock},
  });

  // The holder disconnects: its locks go with its session.
  a.Close();
  bool taken = false;
  // The release after Close may take a while, so b retries its subtree lock up to 100 times, 50 ms
  // apart, accepting only 0 or 10 meanwhile.
  for (int i = 0; i < 100 && !taken; ++i) {
    const Packet reply = Ask(b, LockRequest(kLockTree, P));
    ASSERT_EQ(reply.command, 0u);
    ASSERT_TRUE(reply.status() == 0 || reply.status() == 10) << reply.status();
    taken = reply.status() == 0;
    if (!taken) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(taken);
  // A new session c is refused r because b's subtree lock now covers p, q and r.
  TestClient c = As(u"bob");
  EXPECT_TRUE(IsStatus(Ask(c, LockRequest(kLock, R)), 10, kCannotLock));
}

TEST_F(MacroEditing, EditsRespectOtherSessionsLocks) {
  TestClient a = As(u"bob"), b = As(u"bob");
  const platform::Guid s = G(3100), s1 = G(3101), s11 = G(3102), t = G(3103), m = G(3104),
                       m1 = G(3105), d = G(3106), n = G(3107), o = G(3108);
  for (const Node& node : {Node{s, "s", {{s1, "s1", {{s11, "s11", {}}}}}}, Node{t, "t", {}},
                           Node{m, "m", {{m1, "m1", {}}}}, Node{d, "d", {}}}) {
    ASSERT_TRUE(IsStatus(Ask(a, AddRequest({kWork}, -1, node)), 0));
  }
  // Another session's lock stops a delete, an update or a move of the held node, and of an
  // ancestor whose request covers it. It does not stop adding under the held node, moving into it,
  // moving a child out of it, or updating an ancestor without child records.
  RunSteps({
      {"b locks s1 alone", &b, LockRequest(kLock, {kWork, s, s1}), 0, u""},
      {"delete of its parent", &a, DeleteRequest({kWork, s}), 10, kTargetLocked},
      {"delete of the node", &a, DeleteRequest({kWork, s, s1}), 10, kTargetLocked},
      {"update of its parent naming it", &a, UpdateRequest({kWork, s}, {s, "s2", {{s1, "x", {}}}}),
       10, kTargetLocked},
      {"update of the node", &a, UpdateRequest({kWork, s, s1}, {s1, "x", {}}), 10, kTargetLocked},
      {"move of its parent", &a, MoveRequest({kWork, s}, {kWork, t}, 0), 10, kSourceLocked},
      {"move of the node", &a, MoveRequest({kWork, s, s1}, {kWork, t}, 0), 10, kSourceLocked},
      {"update of its parent without child records", &a, UpdateRequest({kWork, s}, {s, "s2", {}}),
       0, u""},
      {"add under the held node", &a, AddRequest({kWork, s, s1}, -1, {n, "n", {}}), 0, u""},
      {"move of a child of the held node", &a, MoveRequest({kWork, s, s1, s11}, {kWork, t}, -1), 0,
       u""},
      {"b locks t", &b, LockRequest(kLock, {kWork, t}), 0, u""},
      {"move into the held t", &a, MoveRequest({kWork, m}, {kWork, t}, 0), 0, u""},
      {"add into the held t", &a, AddRequest({kWork, t}, -1, {o, "o", {}}), 0, u""},
      {"update of the held t", &a, UpdateRequest({kWork, t}, {t, "t2", {}}), 10, kTargetLocked},

      // A session's own locks do not stop it; a moved macro keeps its locks.
      {"a locks m's subtree", &a, LockRequest(kLockTree, {kWork, t, m}), 0, u""},
      {"a updates it", &a, UpdateRequest({kWork, t, m}, {m, "m2", {{m1, "m1b", {}}}}), 0, u""},
      {"a moves it back to the top", &a, MoveRequest({kWork, t, m}, {kWork}, -1), 0, u""},
      {"m is still a's", &b, LockRequest(kLock, {kWork, m}), 10, kCannotLock},
      {"m1 is still a's", &b, LockRequest(kLock, {kWork, m, m1}), 10, kCannotLock},
      {"so b cannot delete m1", &b, DeleteRequest({kWork, m, m1}), 10, kTargetLocked},

      // A deleted macro takes its locks with it.
      {"a locks d", &a, LockRequest(kLock, {kWork, d}), 0, u""},
      {"a deletes d", &a, DeleteRequest({kWork, d}), 0, u""},
      {"a adds d again", &a, AddRequest({kWork}, -1, {d, "d again", {}}), 0, u""},
      {"the new d is free", &b, LockRequest(kLock, {kWork, d}), 0, u""},
  });
  const std::optional<Node> tree = Tree(b, kWork);
  ASSERT_TRUE(tree);
  const Node* got_s = Find(*tree, {s});
  const Node* got_t = Find(*tree, {t});
  const Node* got_m = Find(*tree, {m});
  const Node* got_d = Find(*tree, {d});
  ASSERT_TRUE(got_s && got_t && got_m && got_d) << Describe(*tree);
  // s was renamed s2. s1 keeps its data because its own update was refused, gains n, and loses s11
  // to t.
  EXPECT_EQ(*got_s, (Node{s, "s2", {{s1, "s1", {{n, "n", {}}}}}})) << Describe(*got_s);
  // Traced: s11 moved to the end of t gives [s11]; m moved to index 0 gives [m, s11]; o appended
  // gives [m, s11, o]; m moved back to the top leaves [s11, o].
  EXPECT_EQ(*got_t, (Node{t, "t", {{s11, "s11", {}}, {o, "o", {}}}})) << Describe(*got_t);
  // m keeps the update a made while it was under t.
  EXPECT_EQ(*got_m, (Node{m, "m2", {{m1, "m1b", {}}}})) << Describe(*got_m);
  EXPECT_EQ(*got_d, (Node{d, "d again", {}}));
}

TEST_F(MacroEditing, AddPutsTheMacroAtItsPositionIndex) {
  struct Case {
    int32_t index;
    size_t position;  // among the parent's three children
  };
  // Indexes 0 to 3 insert before the child at that position. 4, -1, INT32_MIN and INT32_MAX all
  // append, so any index outside 0..3, negative included, lands last.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {-1, 3}, {INT32_MIN, 3},
                        {INT32_MAX, 3}};
  // Each case takes six GUIDs from `next`: the parent, three children, the added macro and its
  // child.
  uint32_t next = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const platform::Guid parent = G(next++);
    Node expected{parent, "p", {}};
    for (const char* name : {"c0", "c1", "c2"}) expected.children.push_back({G(next++), name, {}});
    ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, expected)), 0));
    const Node added{G(next++), "new", {{G(next++), "below new", {}}}};
    ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork, parent}, c.index, added)), 0));
    // The added macro arrives with its own child, so the comparison covers the whole subtree.
    expected.children.insert(expected.children.begin() + static_cast<std::ptrdiff_t>(c.position),
                             added);
    const std::optional<Node> tree = Tree(*bob_, kWork);
    ASSERT_TRUE(tree);
    const Node* got = Find(*tree, {parent});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected) << Describe(*got);
  }
  // Under a group's root: index 0 makes the first top-level macro, -1 the last.
  const Node first{G(next++), "first", {}}, last{G(next++), "last", {}};
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, 0, first)), 0));
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, last)), 0));
  const std::optional<Node> tree = Tree(*bob_, kWork);
  // With more than two children, first and last are distinct macros, separate from those added
  // earlier.
  ASSERT_TRUE(tree && tree->children.size() > 2);
  EXPECT_EQ(tree->children.front(), first);
  EXPECT_EQ(tree->children.back(), last);
}

TEST_F(MacroEditing, AddedSubtreeArrivesWhole) {
  // The same GUID under different parents is allowed, and the parent may be held by another
  // session (the holder's bc).
  const Node added{G(4500), "root of it", {{G(4501), std::string(3000, 'x'), {{G(4503), "z", {}}}},
                                           {G(4502), "y", {{G(4503), "z too", {}}}}}};
  // bc had no children, so index 0 puts the subtree under it as its first child.
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork, kBelow, kBelowChild}, 0, added)), 0));
  // Carl only reads kWork, and reading is enough to fetch it.
  const std::optional<Node> tree = Tree(*carl_, kWork);
  ASSERT_TRUE(tree);
  const Node* got = Find(*tree, {kBelow, kBelowChild, G(4500)});
  ASSERT_TRUE(got) << Describe(*tree);
  EXPECT_EQ(*got, added) << Describe(*got);
}

TEST_F(MacroEditing, DeleteMacrosAndOwnGroups) {
  const platform::Guid x = G(5000), x1 = G(5001), x2 = G(5002);
  const Node added{x, "x", {{x1, "x1", {{G(5003), "x11", {}}}}, {x2, "x2", {}}}};
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, added)), 0));
  // An administrator deletes any macro, even in a group he does not own.
  ASSERT_TRUE(IsStatus(Ask(*admin_, DeleteRequest({kWork, x, x1})), 0));
  std::optional<Node> tree = Tree(*bob_, kWork);
  ASSERT_TRUE(tree && Find(*tree, {x}));
  EXPECT_EQ(*Find(*tree, {x}), (Node{x, "x", {{x2, "x2", {}}}}));
  ASSERT_TRUE(IsStatus(Ask(*bob_, DeleteRequest({kWork, x})), 0));
  tree = Tree(*bob_, kWork);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(Find(*tree, {x}));
  EXPECT_TRUE(Find(*tree, {kTop, kA, kA1}));

  // The owner deletes his group, even with his own lock in it.
  ASSERT_TRUE(IsStatus(Ask(*bob_, LockRequest(kLock, {kDoomed, G(30)})), 0));
  ASSERT_TRUE(IsStatus(Ask(*bob_, DeleteRequest({kDoomed})), 0));
  for (TestClient* client : {bob_, admin_}) {
    // Neither the owner's list nor the administrator's keeps the deleted group, and kWork is still
    // listed exactly once.
    const std::vector<platform::Guid> groups = ListedGroups(*client);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), kDoomed), 0);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), kWork), 1);
    EXPECT_TRUE(IsStatus(Ask(*client, FetchGroupRequest(kDoomed)), 7,
                         u"Requested macro group was not found"));
  }
  // A second delete finds no group.
  EXPECT_TRUE(IsStatus(Ask(*bob_, DeleteRequest({kDoomed})), 7, kNoGroup));
}

TEST_F(MacroEditing, UpdateReplacesTheDataOfTheNamedNodesOnly) {
  const platform::Guid u = G(6000), u1 = G(6001), u11 = G(6002), u2 = G(6003);
  Node expected{u, "u", {{u1, "u1", {{u11, "u11", {}}}}, {u2, "u2", {}}}};
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, expected)), 0));
  // Compares u's subtree with `expected`, which each step updates the way the server should.
  const auto check = [&] {
    const std::optional<Node> tree = Tree(*bob_, kWork);
    ASSERT_TRUE(tree && Find(*tree, {u}));
    EXPECT_EQ(*Find(*tree, {u}), expected) << Describe(*Find(*tree, {u}));
  };

  // The top record's GUID is not looked at.
  const Node first{G(6099), "new u", {{u1, "new u1", {{u11, "new u11", {}}}}}};
  // u2 is not named and keeps "u2", while u, u1 and u11 get their new data.
  ASSERT_TRUE(IsStatus(Ask(*bob_, UpdateRequest({kWork, u}, first)), 0));
  expected.data = "new u";
  expected.children[0].data = "new u1";
  expected.children[0].children[0].data = "new u11";
  check();

  // Child records in another order than the children; u11 is not named and keeps its data.
  const Node second{u, "u again", {{u2, "new u2", {}}, {u1, "u1 again", {}}}};
  ASSERT_TRUE(IsStatus(Ask(*bob_, UpdateRequest({kWork, u}, second)), 0));
  expected.data = "u again";
  expected.children[0].data = "u1 again";
  expected.children[1].data = "new u2";
  check();

  // Bytes after the record are ignored.
  const Bytes third = Concat({Path({kWork, u, u1, u11}), Record({u11, "last", {}})});
  ASSERT_TRUE(IsStatus(Ask(*bob_, WithData(15, Padded(third, 7))), 0));
  expected.children[0].children[0].data = "last";
  check();
}

TEST_F(MacroEditing, UpdateOfAGroupRoot) {
  std::optional<Node> tree = Tree(*bob_, kRooted);
  ASSERT_TRUE(tree);
  ASSERT_EQ(*tree, (Node{kRooted, "root", {{G(40), "r1", {}}}}));
  // A group's root may lose its data; its macros stay as they are.
  ASSERT_TRUE(IsStatus(Ask(*bob_, UpdateRequest({kRooted}, {kRooted, "", {}})), 0));
  // r1 keeps its data while the root's is cleared.
  EXPECT_EQ(Tree(*bob_, kRooted), (Node{kRooted, "", {{G(40), "r1", {}}}}));
  ASSERT_TRUE(
      IsStatus(Ask(*bob_, UpdateRequest({kRooted}, {kRooted, "R", {{G(40), "R1", {}}}})), 0));
  EXPECT_EQ(Tree(*bob_, kRooted), (Node{kRooted, "R", {{G(40), "R1", {}}}}));
}

TEST_F(MacroEditing, MoveWithinOneParentCountsTheIndexAfterTheDetach) {
  struct Case {
    int moved;  // 0..3 for A..D
    int32_t index;
    const char* order;
  };
  // Traced: A to 2 leaves BCD and gives BCAD. B to 1 gives ABCD again. C to 3 gives ABD + C =
  // ABDC. B to -1 gives ACDB. INT32_MIN and INT32_MAX append like -1.
  const Case cases[] = {
      {0, 2, "BCAD"}, {3, 0, "DABC"}, {1, -1, "ACDB"}, {0, 3, "BCDA"}, {2, 3, "ABDC"},
      {1, 1, "ABCD"}, {3, INT32_MAX, "ABCD"}, {0, 4, "BCDA"}, {2, INT32_MIN, "ABDC"},
  };
  uint32_t next = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>('A' + c.moved)) + " to " +
                 std::to_string(c.index));
    const platform::Guid parent = G(next);
    Node p{parent, "p", {}};
    for (char letter : std::string("ABCD")) {
      const platform::Guid guid = G(next + 1 + static_cast<uint32_t>(letter - 'A'));
      // Each of A to D has a child with the same GUID, G(next + 10); this is allowed because the
      // parents differ. Each child count must still be 1 after the move.
      p.children.push_back({guid, std::string(1, letter), {{G(next + 10), "kept", {}}}});
    }
    // next advances 20 per case, covering the parent at next, A to D at next+1 to next+4, and the
    // shared child at next+10.
    next += 20;
    ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, p)), 0));
    const GuidPath moved{kWork, parent, p.children[c.moved].guid};
    ASSERT_TRUE(IsStatus(Ask(*bob_, MoveRequest(moved, {kWork, parent}, c.index)), 0));
    const std::optional<Node> tree = Tree(*bob_, kWork);
    ASSERT_TRUE(tree && Find(*tree, {parent}));
    std::string order;
    for (const Node& child : Find(*tree, {parent})->children) {
      order += child.data;
      EXPECT_EQ(child.children.size(), 1u);  // the subtree moves along
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(MacroEditing, MoveToAnotherParentAndAnotherGroup) {
  const platform::Guid m = G(8000), m1 = G(8001), p = G(8002), x = G(8003);
  const Node moved{m, "m", {{m1, "m1", {}}}};
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, moved)), 0));
  ASSERT_TRUE(IsStatus(Ask(*bob_, AddRequest({kWork}, -1, {p, "p", {{x, "x", {}}}})), 0));

  // Index 0 under p puts m before x.
  ASSERT_TRUE(IsStatus(Ask(*bob_, MoveRequest({kWork, m}, {kWork, p}, 0)), 0));
  std::optional<Node> work = Tree(*bob_, kWork);
  ASSERT_TRUE(work);
  EXPECT_FALSE(Find(*work, {m}));
  ASSERT_TRUE(Find(*work, {p}));
  EXPECT_EQ(*Find(*work, {p}), (Node{p, "p", {moved, {x, "x", {}}}})) << Describe(*work);

  // To another group: bob writes both.
  ASSERT_TRUE(IsStatus(Ask(*bob_, MoveRequest({kWork, p, m}, {kOther}, -1)), 0));
  work = Tree(*bob_, kWork);
  std::optional<Node> other = Tree(*bob_, kOther);
  ASSERT_TRUE(work && other);
  EXPECT_EQ(*Find(*work, {p}), (Node{p, "p", {{x, "x", {}}}}));
  ASSERT_FALSE(other->children.empty());
  EXPECT_EQ(other->children.back(), moved);

  // An administrator moves between groups he does not own.
  ASSERT_TRUE(IsStatus(Ask(*admin_, MoveRequest({kOther, m}, {kShared}, 0)), 0));
  other = Tree(*bob_, kOther);
  ASSERT_TRUE(other);
  EXPECT_FALSE(Find(*other, {m}));
  EXPECT_EQ(Tree(*bob_, kShared), (Node{kShared, "", {moved}}));
}

// A server in the test process, so that the dirty flag can be read. Fetches whose replies stay in
// flight keep snapshots in the cache: a change that did not give every group it changes a new
// revision would let the next fetch be served the tree from before the change.
const platform::Guid kBig = TestGuid(42), kBig2 = TestGuid(43);
// That is 6000 macros of 1000 bytes each.
constexpr uint32_t kBigMacros = 6000;  // 6 MB: more than the socket buffers hold

Node BigTree(const platform::Guid& group) {
  Node root{group, "", {}};
  for (uint32_t i = 0; i < kBigMacros; ++i)
    root.children.push_back({G(i, 0xB1), std::string(1000, static_cast<char>(i)), {}});
  return root;
}

// Builds both big groups directly in the store, in BigTree's order, so the trees the test expects
// match the store from the start.
void FillBig(CMVS5Data& data) {
  data.AddUser(UserAccount{u"Admin", u"OwnerCode", UserAdmin, 0});
  for (const platform::Guid& guid : {kBig, kBig2}) {
    auto group = std::make_unique<CMVS5MacroGroup>();
    group->set_guid(guid);
    group->set_name(guid == kBig ? u"Big" : u"Big 2");
    group->set_flags(GroupOpen);
    const Node tree = BigTree(guid);
    for (const Node& node : tree.children) {
      auto macro = std::make_unique<CMVS5Macro>();
      macro->set_guid(node.guid);
      macro->SetData({reinterpret_cast<const std::byte*>(node.data.data()), node.data.size()});
      // Index -1 appends each macro.
      group->InsertChild(std::move(macro), -1);
    }
    data.AppendGroup(std::move(group));
  }
}

TEST(MacroEditingInProcess, EveryChangeIsFetchedAnewAndMarksTheStoreDirty) {
  InProcessServer server(&FillBig);
  CMVS5Data& data = server.settings().data;
  TempDir saves;
  // Saving first gives a clean store to start from.
  ASSERT_TRUE(data.Save(saves / "data.dat"));
  ASSERT_FALSE(data.IsDirty());
  TestClient quick(server.port());
  ASSERT_TRUE(quick.Login(u"Admin", u"OwnerCode"));

  // Locks and refused changes leave the store clean.
  EXPECT_TRUE(IsStatus(Ask(quick, LockRequest(kLockTree, {kBig})), 0));
  EXPECT_TRUE(IsStatus(Ask(quick, LockRequest(kUnlockTree, {kBig})), 0));
  // G(0, 0xB1) is already kBig's first macro, so the add is refused as a clash.
  EXPECT_TRUE(IsStatus(Ask(quick, AddRequest({kBig}, 0, {G(0, 0xB1), "clash", {}})), 1,
                       u"Macro with this GUID already exists: " + Braced(G(0, 0xB1))));
  EXPECT_TRUE(IsStatus(Ask(quick, MoveRequest({kBig, G(1, 0xB1)}, {kBig, G(1, 0xB1)}, 0)), 9,
                       kIntoItself));
  // The locks and the refused changes leave the store clean.
  EXPECT_FALSE(data.IsDirty());

  // trees holds what each group should look like. Each Change's apply updates it the same way its
  // request changes the server.
  Node trees[] = {BigTree(kBig), BigTree(kBig2)};
  const platform::Guid groups[] = {kBig, kBig2};
  const platform::Guid e = G(1, 0xE0);
  struct Change {
    const char* what;
    std::vector<int> changed;  // indexes into `groups`
    Bytes request;
    std::function<void(Node*)> apply;
  };
  // Traced: e is appended to kBig, its data is set to "e2", it is moved to kBig's front, then to
  // kBig2's end, and is finally deleted from there.
  const Change changes[] = {
      {"add", {0}, AddRequest({kBig}, -1, {e, "e", {}}),
       [&](Node* t) { t[0].children.push_back({e, "e", {}}); }},
      {"update", {0}, UpdateRequest({kBig, e}, {e, "e2", {}}),
       [](Node* t) { t[0].children.back().data = "e2"; }},
      {"move within a group", {0}, MoveRequest({kBig, e}, {kBig}, 0),
       [](Node* t) {
         Node moved = t[0].children.back();
         t[0].children.pop_back();
         t[0].children.insert(t[0].children.begin(), moved);
       }},
      {"move to another group", {0, 1}, MoveRequest({kBig, e}, {kBig2}, -1),
       [](Node* t) {
         t[1].children.push_back(t[0].children.front());
         t[0].children.erase(t[0].children.begin());
       }},
      {"delete", {1}, DeleteRequest({kBig2, e}), [](Node* t) { t[1].children.pop_back(); }},
  };
  std::vector<std::pair<TestClient, Node>> in_flight;  // a client that does not read, what it asked
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    for (int g : c.changed) {
      // Before each change, one non-reading client per changed group fetches that group, so a
      // snapshot of its current revision stays cached. The copy of trees[g] records what that
      // reply must carry.
      in_flight.emplace_back(TestClient(server.port(), false, 16 * 1024), trees[g]);
      ASSERT_TRUE(in_flight.back().first.Login(u"Admin", u"OwnerCode"));
      ASSERT_TRUE(in_flight.back().first.Send(FetchGroupRequest(groups[g])));
    }
    // in_flight grows with each change and the earlier replies stay unread, so the cache count to
    // wait for is the total so far.
    ASSERT_TRUE(server.WaitForCachedSnapshots(in_flight.size()));

    EXPECT_TRUE(IsStatus(Ask(quick, c.request), 0));
    EXPECT_TRUE(data.IsDirty());
    c.apply(trees);
    for (int g : {0, 1}) {
      // Both groups are fetched after each change, the unchanged one too, and each must equal its
      // expected tree.
      const std::optional<Node> tree = Tree(quick, groups[g], 30s);
      ASSERT_TRUE(tree);
      EXPECT_TRUE(*tree == trees[g]) << g;
    }
    // Saving clears the dirty flag, so the next change must set it again.
    ASSERT_TRUE(data.Save(saves / "data.dat"));
    EXPECT_FALSE(data.IsDirty());
  }

  // The replies in flight still carry the trees as they were asked for.
  for (auto& [client, asked] : in_flight) {
    // Each reply left in flight must still carry the tree as it was when it was asked for, despite
    // the later changes.
    const std::optional<Packet> reply = client.Read(30s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->command, 8u);
    const std::optional<Node> tree = ParseRecord(reply->data);
    EXPECT_TRUE(tree && *tree == asked);
  }
}

// A chain of macros, each the only child of the one before: built and compared as flat bytes,
// since the record of a chain is its nodes' headers one after the other.
constexpr uint32_t kChain = 320000;
const platform::Guid kDeep = TestGuid(50), kDeeper = TestGuid(51);

platform::Guid ChainGuid(uint32_t i) { return G(i, 0xDE); }

Bytes ChainRecord(char content) {
  // Each node takes 25 bytes: the GUID, data size 1, child count 1 (0 for the last node) and one
  // data byte. 320000 nodes make 8,000,000 bytes.
  Bytes out(size_t{kChain} * 25);
  std::byte* p = out.data();
  for (uint32_t i = 0; i < kChain; ++i) {
    std::memcpy(p, ChainGuid(i).bytes.data(), 16);
    platform::StoreU32(p + 16, 1);
    platform::StoreU32(p + 20, i + 1 < kChain ? 1 : 0);
    p[24] = static_cast<std::byte>(content);
    p += 25;
  }
  return out;
}

// The snapshot of a group with no data whose one child (if any) is `chain`.
Bytes GroupBytes(const platform::Guid& group, const Bytes& chain) {
  // The group's root record has the GUID, data size 0 and a child count of 1 or 0, followed by the
  // chain.
  Bytes out(24);
  std::memcpy(out.data(), group.bytes.data(), 16);
  platform::StoreU32(out.data() + 20, chain.empty() ? 0 : 1);
  return Concat({out, chain});
}

bool Fetched(TestClient& client, const platform::Guid& group, const Bytes& expected) {
  const Packet reply = Ask(client, FetchGroupRequest(group), 60s);
  // Compares the raw data bytes, so node order, GUIDs and data all count.
  return reply.command == 8 && reply.data == expected;
}

TEST(MacroEditingDeep, ChainOfHundredsOfThousandsOfMacros) {
  ServerProcess server("NetworkTimeout=600");
  StoreBuilder store;
  store.User(u"Admin", u"OwnerCode", UserAdmin);
  store.Group(kDeep, u"Deep", GroupOpen);
  store.Group(kDeeper, u"Deeper", GroupOpen);
  ASSERT_TRUE(store.SaveTo(server.data_file()));
  ASSERT_TRUE(server.StartAndWaitReady());
  {
    TestClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.Login(u"Admin", u"OwnerCode"));
    ASSERT_TRUE(b.Login(u"Admin", u"OwnerCode"));
    const Bytes chain = ChainRecord('a');
    const GuidPath top{kDeep, ChainGuid(0)};
    GuidPath bottom{kDeep};
    // bottom names every macro: kDeep, then all 320000 GUIDs.
    for (uint32_t i = 0; i < kChain; ++i) bottom.push_back(ChainGuid(i));

    const Bytes add = WithData(10, AddData({kDeep}, -1, chain));
    // The request is 24 + 20 (path) + 4 (index) + 8,000,000 = 8,000,048 bytes, under the limit of
    // 24 + 8 MiB.
    ASSERT_GT(add.size(), 8000000u);
    ASSERT_LE(add.size(), 24u + 8388608);
    ASSERT_TRUE(IsStatus(Ask(a, add, 60s), 0));
    EXPECT_TRUE(Fetched(b, kDeep, GroupBytes(kDeep, chain)));

    // The subtree lock reaches the bottom: another session can change nothing in the chain.
    ASSERT_TRUE(IsStatus(Ask(a, LockRequest(kLockTree, top), 60s), 0));
    EXPECT_TRUE(IsStatus(Ask(b, LockRequest(kLock, {kDeep, ChainGuid(0), ChainGuid(1)})), 10,
                         kCannotLock));
    // The path here is 4 + 16 × 320001 bytes long. b is refused because a's subtree lock covers
    // the last macro.
    EXPECT_TRUE(IsStatus(Ask(b, UpdateRequest(bottom, {ChainGuid(kChain - 1), "z", {}}), 60s), 10,
                         kTargetLocked));
    ASSERT_TRUE(IsStatus(Ask(a, LockRequest(kUnlockTree, top), 60s), 0));
    // After the subtree unlock, b can lock the second macro.
    EXPECT_TRUE(IsStatus(Ask(b, LockRequest(kLock, {kDeep, ChainGuid(0), ChainGuid(1)})), 0));
    EXPECT_TRUE(IsStatus(Ask(b, LockRequest(kUnlock, {kDeep, ChainGuid(0), ChainGuid(1)})), 0));

    // An update whose record names every macro of the chain.
    const Bytes updated = ChainRecord('u');
    // The top path and the whole chain record name every macro, each getting the data byte 'u'.
    ASSERT_TRUE(IsStatus(Ask(a, WithData(15, Concat({Path(top), updated})), 60s), 0));
    EXPECT_TRUE(Fetched(b, kDeep, GroupBytes(kDeep, updated)));

    // Into its own bottom: refused, nothing moves.
    EXPECT_TRUE(IsStatus(Ask(a, MoveRequest(top, bottom, 0), 60s), 9, kIntoItself));
    EXPECT_TRUE(Fetched(b, kDeep, GroupBytes(kDeep, updated)));

    ASSERT_TRUE(IsStatus(Ask(a, MoveRequest(top, {kDeeper}, 0), 60s), 0));
    // The whole chain leaves kDeep and becomes kDeeper's only top-level macro.
    EXPECT_TRUE(Fetched(b, kDeep, GroupBytes(kDeep, {})));
    EXPECT_TRUE(Fetched(b, kDeeper, GroupBytes(kDeeper, updated)));

    ASSERT_TRUE(IsStatus(Ask(a, DeleteRequest({kDeeper, ChainGuid(0)}), 60s), 0));
    EXPECT_TRUE(Fetched(b, kDeeper, GroupBytes(kDeeper, {})));
    // The session is still logged in after all of it.
    EXPECT_EQ(Ask(a, PacketBuilder(5).Build()).command, 6u);
  }
  EXPECT_EQ(server.Stop(), 1);
}

}  // namespace
}  // namespace testing_support
