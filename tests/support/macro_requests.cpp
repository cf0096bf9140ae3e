/*
 * Encodes macro trees as MacroRecords and parses them back, and builds the request packets for the
 * editing, group and change commands. A record is a 16-byte GUID, a u32 data size, a u32 child
 * count and the data bytes, followed by each child's record in order. Encoding and parsing
 * therefore recurse and mirror each other. Exchange and Ask send a request over a TestClient and
 * return one packet, using command 0xFFFFFFFF to mean no reply; FetchTree and ListedGroups build
 * on them.
 */
#include "support/macro_requests.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace testing_support {

namespace {

void Append(Bytes& out, const void* data, size_t size) {
  // An empty part, such as a node with no data, adds nothing, so memcpy is never called with a
  // size of zero.
  if (size == 0) return;
  const size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}

void AppendU32(Bytes& out, uint32_t value) {
  std::byte b[4];
  platform::StoreU32(b, value);
  Append(out, b, 4);
}

// Depth-first preorder: a root with two leaf children writes the root's 24 bytes plus its data,
// then the first child's whole record, then the second's.
void AppendRecord(Bytes& out, const Node& node) {
  Append(out, node.guid.bytes.data(), 16);
  AppendU32(out, static_cast<uint32_t>(node.data.size()));
  AppendU32(out, static_cast<uint32_t>(node.children.size()));
  Append(out, node.data.data(), node.data.size());
  for (const Node& child : node.children) AppendRecord(out, child);
}

// Fails as soon as the cursor runs short; the child count read from the input sizes the vector
// before any child is parsed.
bool ReadRecord(platform::ReadCursor& c, Node& node) {
  uint32_t size = 0, children = 0;
  std::span<const std::byte> data;
  if (!c.Copy(node.guid.bytes.data(), 16) || !c.U32(size) || !c.U32(children) ||
      !c.Bytes(size, data)) {
    return false;
  }
  node.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  node.children.resize(children);
  for (Node& child : node.children) {
    if (!ReadRecord(c, child)) return false;
  }
  return true;
}

// Two spaces per depth level, then the GUID's first byte in decimal; a depth-1 node whose GUID
// starts with 3 and whose data is x prints two spaces, 3 and "x".
void DescribeInto(std::string& out, const Node& node, int depth) {
  out += std::string(2 * depth, ' ') + std::to_string(node.guid.bytes[0]) + " \"" + node.data +
         "\"\n";
  for (const Node& child : node.children) DescribeInto(out, child, depth + 1);
}

}  // namespace

Bytes Record(const Node& node) {
  Bytes out;
  AppendRecord(out, node);
  return out;
}

std::optional<Node> ParseRecord(const Bytes& bytes) {
  platform::ReadCursor c(bytes);
  Node node;
  // Leftover bytes count as a failure, so data holding more than one top-level record does not
  // parse.
  if (!ReadRecord(c, node) || c.remaining() != 0) return std::nullopt;
  return node;
}

std::string Describe(const Node& node) {
  std::string out;
  DescribeInto(out, node, 0);
  return out;
}

// A path of two GUIDs is 4 + 2×16 = 36 bytes.
Bytes Path(const GuidPath& guids) {
  Bytes out;
  AppendU32(out, static_cast<uint32_t>(guids.size()));
  for (const platform::Guid& g : guids) Append(out, g.bytes.data(), 16);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part.data(), part.size());
  return out;
}

Bytes U32Bytes(uint32_t value) {
  Bytes out;
  AppendU32(out, value);
  return out;
}

// The flags and the path go into the header extension, not into the data part as in the add,
// delete, update and move requests.
Bytes LockRequest(uint32_t flags, const GuidPath& path) {
  const Bytes p = Path(path);
  return PacketBuilder(9).U32(flags).Raw(p.data(), p.size()).Build();
}

// The signed index is sent as its u32 bit pattern, so -1 goes out as 0xFFFFFFFF.
Bytes AddRequest(const GuidPath& parent, int32_t index, const Node& macro) {
  return PacketBuilder(10)
      .Data(Concat({Path(parent), U32Bytes(static_cast<uint32_t>(index)), Record(macro)}))
      .Build();
}

Bytes DeleteRequest(const GuidPath& path) { return PacketBuilder(14).Data(Path(path)).Build(); }

Bytes UpdateRequest(const GuidPath& path, const Node& record) {
  return PacketBuilder(15).Data(Concat({Path(path), Record(record)})).Build();
}

Bytes MoveRequest(const GuidPath& source, const GuidPath& target, int32_t index) {
  return PacketBuilder(16)
      .Data(Concat({Path(source), Path(target), U32Bytes(static_cast<uint32_t>(index))}))
      .Build();
}

// The path holds only the new group's GUID; the name follows as a u32 count of UTF-16 units, each
// unit written low byte first.
Bytes CreateGroupRequest(const platform::Guid& guid, std::u16string_view name) {
  Bytes data = Concat({Path({guid}), U32Bytes(static_cast<uint32_t>(name.size()))});
  for (char16_t unit : name) {
    data.push_back(static_cast<std::byte>(unit & 0xFF));
    data.push_back(static_cast<std::byte>(unit >> 8));
  }
  return PacketBuilder(17).Data(std::move(data)).Build();
}

Bytes AccessRequest(const platform::Guid& group, uint32_t flags, uint32_t owner,
                    const std::vector<std::pair<uint32_t, uint32_t>>& items) {
  Bytes data;
  for (const auto& [uid, grant] : items) {
    AppendU32(data, uid);
    AppendU32(data, grant);
  }
  // The GUID, flags, owner and item count go into the header extension, and the {UID, grant} pairs
  // go into the data part, eight bytes per item.
  return PacketBuilder(111)
      .Raw(group.bytes.data(), 16)
      .U32(flags)
      .U32(owner)
      .U32(static_cast<uint32_t>(items.size()))
      .Data(std::move(data))
      .Build();
}

Bytes FetchGroupRequest(const platform::Guid& group) {
  return PacketBuilder(7).Raw(group.bytes.data(), 16).Build();
}

Bytes FetchChangeRequest() { return PacketBuilder(12).Build(); }

// Returns the first packet that arrives, so a change notification that arrives first is returned
// as it is; Ask skips those.
Packet Exchange(TestClient& client, const Bytes& request) {
  Packet none{};
  none.command = 0xFFFFFFFF;
  if (!client.Send(request)) return none;
  std::optional<Packet> reply = client.Read();
  return reply ? *reply : none;
}

Packet Ask(TestClient& client, const Bytes& request, std::chrono::milliseconds limit) {
  Packet none{};
  none.command = 0xFFFFFFFF;
  if (!client.Send(request)) return none;
  for (;;) {
    // Each read gets the whole limit again, so a run of notifications can stretch the total wait
    // past `limit`.
    std::optional<Packet> reply = client.Read(limit);
    if (!reply) return none;
    if (reply->command != 11) return *reply;
  }
}

std::optional<Node> FetchTree(TestClient& client, const platform::Guid& group) {
  const Packet reply = Exchange(client, FetchGroupRequest(group));
  // Only a reply with command 8 has its data parsed as a tree; any other command, including the
  // no-reply marker, gives nullopt.
  if (reply.command != 8) return std::nullopt;
  return ParseRecord(reply.data);
}

void ExpectStatus(const Packet& reply, uint32_t status, std::u16string_view text,
                  const std::string& what) {
  // A status reply has command 0; the text is narrowed unit by unit only to print it in failure
  // messages.
  const std::u16string got = reply.text();
  EXPECT_EQ(reply.command, 0u) << what;
  EXPECT_EQ(reply.status(), status) << what << ": " << std::string(got.begin(), got.end());
  EXPECT_EQ(got, text) << what;
}

std::vector<platform::Guid> ListedGroups(TestClient& client) {
  const Packet reply = Ask(client, PacketBuilder(5).Build());
  EXPECT_EQ(reply.command, 6u);
  std::vector<platform::Guid> out;
  platform::ReadCursor c(reply.data);
  // The group count comes from the header at offset 24 on every pass. Each entry in the data
  // starts with its total length, at least 20 for the length field and the GUID, and the rest of
  // the entry is skipped.
  for (uint32_t i = 0; i < reply.U32(24); ++i) {
    uint32_t length = 0;
    platform::Guid guid;
    if (!c.U32(length) || !c.Copy(guid.bytes.data(), 16) || length < 20 || !c.Skip(length - 20)) {
      ADD_FAILURE() << "bad group list";
      break;
    }
    out.push_back(guid);
  }
  return out;
}

}  // namespace testing_support
