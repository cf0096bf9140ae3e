// Several sessions edit one group at once. Whatever the interleaving, the tree the server ends
// with must be the one that its change records, applied in the order they are fetched, imply,
// and every session must receive every record of the others, in each publisher's order.
// The server runs in this process, so that the thread sanitizer build watches it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <random>
#include <thread>

#include "platform/bytes.h"
#include "store/macro_group.h"
#include "store/user_account.h"
#include "support/in_process_server.h"
#include "support/macro_requests.h"
#include "support/store_builder.h"

namespace testing_support {
namespace {

constexpr int kWorkers = 4;
constexpr int kOpsPerWorker = 200;
const platform::Guid kGroup = TestGuid(200);

struct Change {
  uint32_t kind;
  Bytes data;
  friend bool operator==(const Change&, const Change&) = default;
};

// ---- A model of the tree, changed the way the server changes it. ----

Node* Find(Node& root, platform::ReadCursor& c, uint32_t count) {
  Node* node = &root;
  for (uint32_t i = 0; i < count; ++i) {
    platform::Guid g;
    c.Copy(g.bytes.data(), 16);
    if (i == 0) continue;  // the group
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const Node& n) { return n.guid == g; });
    if (it == node->children.end()) return nullptr;
    node = &*it;
  }
  return node;
}

Node* FindPath(Node& root, platform::ReadCursor& c) {
  uint32_t count = 0;
  c.U32(count);
  return Find(root, c, count);
}

void Insert(Node& parent, Node child, int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < parent.children.size()) {
    parent.children.insert(parent.children.begin() + index, std::move(child));
  } else {
    parent.children.push_back(std::move(child));
  }
}

Node* ParentOf(Node& root, const Node* node) {
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    for (Node& child : n->children) {
      if (&child == node) return n;
      pending.push_back(&child);
    }
  }
  return nullptr;
}

Node Take(Node& root, Node* node) {
  Node* parent = ParentOf(root, node);
  auto it = parent->children.begin() + (node - parent->children.data());
  Node taken = std::move(*it);
  parent->children.erase(it);
  return taken;
}

void ApplyUpdate(Node& node, platform::ReadCursor& c) {
  platform::Guid ignored;
  uint32_t size = 0, children = 0;
  std::span<const std::byte> data;
  c.Copy(ignored.bytes.data(), 16);
  c.U32(size);
  c.U32(children);
  c.Bytes(size, data);
  node.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  for (uint32_t i = 0; i < children; ++i) {
    platform::Guid g;
    std::memcpy(g.bytes.data(), c.position(), 16);
    auto it = std::find_if(node.children.begin(), node.children.end(),
                           [&](const Node& n) { return n.guid == g; });
    ASSERT_NE(it, node.children.end());
    ApplyUpdate(*it, c);
  }
}

// Applies one change record; fails the test when the record does not fit the model.
void Apply(Node& root, const Change& change) {
  platform::ReadCursor c(change.data);
  Node* node = FindPath(root, c);
  ASSERT_NE(node, nullptr) << "kind " << change.kind << " names a node the model lacks";
  switch (change.kind) {
    case 10: {
      uint32_t index = 0;
      c.U32(index);
      std::optional<Node> macro = ParseRecord(Bytes(c.rest().begin(), c.rest().end()));
      ASSERT_TRUE(macro);
      Insert(*node, std::move(*macro), static_cast<int32_t>(index));
      break;
    }
    case 14:
      Take(root, node);
      break;
    case 15:
      ApplyUpdate(*node, c);
      break;
    case 16: {
      const platform::Guid moved = node->guid;
      Node taken = Take(root, node);
      Node* target = FindPath(root, c);
      ASSERT_NE(target, nullptr);
      uint32_t index = 0;
      c.U32(index);
      Insert(*target, std::move(taken), static_cast<int32_t>(index));
      (void)moved;
      break;
    }
    default:
      FAIL() << "unexpected kind " << change.kind;
  }
}

// ---- Clients ----

// Fetches change records until none is pending.
std::vector<Change> Drain(TestClient& client) {
  std::vector<Change> out;
  for (;;) {
    const Packet reply = Ask(client, FetchChangeRequest());
    if (reply.command != 13) {
      EXPECT_EQ(reply.command, 0u);
      EXPECT_EQ(reply.status(), 14u);
      return out;
    }
    out.push_back({reply.U32(28), reply.data});
  }
}

// Every macro of the tree with its full path, the group root first.
void Paths(const Node& node, GuidPath& path, std::vector<std::pair<GuidPath, const Node*>>& out) {
  out.push_back({path, &node});
  for (const Node& child : node.children) {
    path.push_back(child.guid);
    Paths(child, path, out);
    path.pop_back();
  }
}

uint32_t PacketHeaderCommand(const Bytes& request) { return platform::LoadU32(&request[20]); }

Bytes DataPart(const Bytes& request) {
  return Bytes(request.begin() + platform::LoadU32(&request[8]), request.end());
}

platform::Guid WorkerGuid(int worker, int seq) {
  platform::Guid g = TestGuid(static_cast<uint8_t>(worker + 1));
  platform::StoreU32(reinterpret_cast<std::byte*>(g.bytes.data() + 8), static_cast<uint32_t>(seq));
  return g;
}

// One worker: looks at the tree, picks a change at random, sends it; keeps the data part of
// every change that succeeded, in order.
void Work(TestClient& client, int worker, std::vector<Change>& done, std::string& trouble) {
  std::mt19937 random(1234 + worker);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int seq = 0; seq < kOpsPerWorker; ++seq) {
    const Packet fetched = Ask(client, FetchGroupRequest(kGroup));
    std::optional<Node> tree = ParseRecord(fetched.data);
    if (fetched.command != 8 || !tree) {
      trouble = "fetch failed";
      return;
    }
    std::vector<std::pair<GuidPath, const Node*>> nodes;
    GuidPath root{kGroup};
    Paths(*tree, root, nodes);
    const auto& [path, node] = nodes[pick(nodes.size())];
    const int32_t index = static_cast<int32_t>(pick(node->children.size() + 3)) - 1;
    const bool is_macro = path.size() > 1;
    Bytes request;
    const unsigned dice = static_cast<unsigned>(pick(100));
    const std::string tag = std::to_string(worker) + "-" + std::to_string(seq);
    if (dice < 35 || !is_macro) {
      Node macro{WorkerGuid(worker, seq), "add " + tag, {}};
      if (dice % 3 == 0) macro.children.push_back({WorkerGuid(worker, seq + 1000), "sub " + tag, {}});
      request = AddRequest(path, index, macro);
    } else if (dice < 65) {
      Node record{{}, "update " + tag, {}};
      if (dice % 2 == 0 && !node->children.empty()) {
        const Node& child = node->children[pick(node->children.size())];
        record.children.push_back({child.guid, "child update " + tag, {}});
      }
      request = UpdateRequest(path, record);
    } else if (dice < 85) {
      const GuidPath& target = nodes[pick(nodes.size())].first;
      request = MoveRequest(path, target, index);
    } else if (dice < 95) {
      request = DeleteRequest(path);
    } else {
      // Hold the subtree for a moment, so that the others meet status 10.
      const Packet locked = Ask(client, LockRequest(3, path));
      if (locked.command != 0 || (locked.status() != 0 && locked.status() != 7 &&
                                  locked.status() != 10)) {
        trouble = "lock answered " + std::to_string(locked.status());
        return;
      }
      request = LockRequest(2, path);
    }
    const Packet reply = Ask(client, request);
    const uint32_t status = reply.command == 0 ? reply.status() : 0xFFFFFFFF;
    // Others change the tree between the look and the request: a node may be gone (7), held
    // (10), clash or be the move's own ancestor (9), or an updated child may have moved (1).
    if (status != 0 && status != 1 && status != 7 && status != 9 && status != 10) {
      trouble = "request answered " + std::to_string(status);
      return;
    }
    const uint32_t kind = PacketHeaderCommand(request);
    if (status == 0 && kind != 9) done.push_back({kind, DataPart(request)});
  }
}

// A change as text, for ordering and lookups.
std::string Key(const Change& c) {
  return std::to_string(c.kind) + ":" +
         std::string(reinterpret_cast<const char*>(c.data.data()), c.data.size());
}

// Checks what one session received against what the others published: every add, delete and
// move exactly once (as many of each as the others made); updates at most once each (a newer
// update of the same node may supersede one); none of its own adds and updates; and each publisher's adds and updates in the order it made them.
void CheckReceived(const std::vector<Change>& received,
                   const std::vector<std::vector<Change>>& published, int self,
                   const std::string& who) {
  std::map<std::string, std::pair<int, size_t>> tagged;  // adds and updates carry a unique tag
  std::vector<Change> expected, updates;
  for (int v = 0; v < static_cast<int>(published.size()); ++v) {
    for (size_t i = 0; i < published[v].size(); ++i) {
      const Change& c = published[v][i];
      if (v == self) {
        // Two workers may make byte-identical moves; adds and updates carry their maker's tag.
        if (c.kind == 10 || c.kind == 15) {
          EXPECT_EQ(std::count(received.begin(), received.end(), c), 0) << who << ": its own";
        }
        continue;
      }
      if (c.kind == 10 || c.kind == 15) tagged[Key(c)] = {v, i};
      (c.kind == 15 ? updates : expected).push_back(c);
    }
  }
  std::vector<Change> got, got_updates;
  std::vector<size_t> last(published.size(), 0);
  std::vector<bool> seen_any(published.size(), false);
  for (const Change& c : received) {
    (c.kind == 15 ? got_updates : got).push_back(c);
    const auto it = tagged.find(Key(c));
    if (it == tagged.end()) continue;
    const auto [v, i] = it->second;
    EXPECT_TRUE(!seen_any[v] || i > last[v]) << who << ": out of order from worker " << v;
    seen_any[v] = true;
    last[v] = i;
  }
  const auto order = [](const Change& a, const Change& b) { return Key(a) < Key(b); };
  std::sort(expected.begin(), expected.end(), order);
  std::sort(got.begin(), got.end(), order);
  EXPECT_TRUE(expected == got) << who << ": expected " << expected.size()
                               << " adds, deletes and moves, got " << got.size();
  std::sort(updates.begin(), updates.end(), order);
  std::sort(got_updates.begin(), got_updates.end(), order);
  EXPECT_TRUE(std::includes(updates.begin(), updates.end(), got_updates.begin(),
                            got_updates.end(), order))
      << who << ": an update nobody made, or one twice";
}

void Fill(CMVS5Data& data) {
  data.AddUser(UserAccount{u"watcher", u"pw", 0, 0});
  for (int w = 0; w < kWorkers; ++w) {
    data.AddUser(UserAccount{u"w" + std::u16string(1, u'0' + w), u"pw", 0, 0});
  }
  auto group = std::make_unique<CMVS5MacroGroup>();
  group->set_guid(kGroup);
  group->set_name(u"Shared");
  group->set_flags(GroupOpen);
  for (uint8_t i = 0; i < 4; ++i) {
    auto macro = std::make_unique<CMVS5Macro>();
    macro->set_guid(TestGuid(210 + i));
    macro->SetData(std::vector<std::byte>(8, std::byte{i}));
    group->InsertChild(std::move(macro), -1);
  }
  data.AppendGroup(std::move(group));
}

TEST(EditingConcurrency, TreeAndRecordsAgreeWhateverTheInterleaving) {
  InProcessServer server(&Fill);
  TestClient observer(server.port());
  ASSERT_TRUE(observer.Login(u"watcher", u"pw"));
  const std::optional<Node> initial = FetchTree(observer, kGroup);
  ASSERT_TRUE(initial);

  std::vector<std::vector<Change>> done(kWorkers), received(kWorkers);
  std::vector<std::string> trouble(kWorkers);
  std::barrier all_in(kWorkers), all_done(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      TestClient client(server.port());
      // Everyone logs in first: the group is open to all, so a session that has not logged in
      // yet would already be told of the others' changes.
      auto login = client.Login(u"w" + std::u16string(1, u'0' + w), u"pw");
      if (!login || login->command != 4) trouble[w] = "login failed";
      all_in.arrive_and_wait();
      if (trouble[w].empty()) Work(client, w, done[w], trouble[w]);
      all_done.arrive_and_wait();  // every change is published before anyone drains
      if (trouble[w].empty()) received[w] = Drain(client);
    });
  }
  for (auto& t : threads) t.join();
  size_t changes = 0;
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(trouble[w], "") << "worker " << w;
    changes += done[w].size();
  }
  EXPECT_GT(changes, size_t{kWorkers * kOpsPerWorker / 4});  // the run did change things

  const std::vector<Change> watched = Drain(observer);
  CheckReceived(watched, done, -1, "watcher");
  for (int w = 0; w < kWorkers; ++w) {
    CheckReceived(received[w], done, w, "worker " + std::to_string(w));
  }

  Node model = *initial;
  for (const Change& change : watched) {
    Apply(model, change);
    if (HasFatalFailure()) return;
  }
  const std::optional<Node> final_tree = FetchTree(observer, kGroup);
  ASSERT_TRUE(final_tree);
  EXPECT_EQ(*final_tree, model) << "server:\n" << Describe(*final_tree) << "model:\n"
                                << Describe(model);
}

}  // namespace
}  // namespace testing_support
