// Requests of the editing, group and change commands, built byte by byte, and the macro trees
// they carry: a small tree type that turns into a MacroRecord and back, so that tests can state
// a tree and compare it with what a fetch returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/guid.h"
#include "support/test_client.h"

namespace testing_support {

using GuidPath = std::vector<platform::Guid>;

// A macro (or a group's root node) with its subtree. Meant for small trees: the conversions
// recurse.
struct Node {
  platform::Guid guid;
  std::string data;
  std::vector<Node> children;
  friend bool operator==(const Node&, const Node&) = default;
};

// The MacroRecord of the node and its subtree.
Bytes Record(const Node& node);
// A MacroRecord read back; nullopt when it does not parse or bytes are left over.
std::optional<Node> ParseRecord(const Bytes& bytes);
// Indented text of a tree (GUIDs by their first byte), for failure messages.
std::string Describe(const Node& node);

// A MacroPath: the count, then the GUIDs.
Bytes Path(const GuidPath& guids);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes U32Bytes(uint32_t value);

Bytes LockRequest(uint32_t flags, const GuidPath& path);  // bit 0 lock, bit 1 subtree
Bytes AddRequest(const GuidPath& parent, int32_t index, const Node& macro);
Bytes DeleteRequest(const GuidPath& path);
Bytes UpdateRequest(const GuidPath& path, const Node& record);
Bytes MoveRequest(const GuidPath& source, const GuidPath& target, int32_t index);
Bytes CreateGroupRequest(const platform::Guid& guid, std::u16string_view name);
// Items are {UID, grant}.
Bytes AccessRequest(const platform::Guid& group, uint32_t flags, uint32_t owner,
                    const std::vector<std::pair<uint32_t, uint32_t>>& items);
Bytes FetchGroupRequest(const platform::Guid& group);
Bytes FetchChangeRequest();

// Sends the request and reads one packet; a packet with command 0xFFFFFFFF when none came.
Packet Exchange(TestClient& client, const Bytes& request);
// Sends the request and returns the reply to it, passing over the change notifications (command
// 11) that other sessions' changes put in between; command 0xFFFFFFFF when none came.
Packet Ask(TestClient& client, const Bytes& request, std::chrono::milliseconds limit = 10s);
// Checks that `reply` is a status reply with that status and text; `what` names the case.
void ExpectStatus(const Packet& reply, uint32_t status, std::u16string_view text,
                  const std::string& what);
// The GUIDs of the groups the client may see, in list order.
std::vector<platform::Guid> ListedGroups(TestClient& client);
// The group's tree as a fetch returns it; nullopt when the fetch fails.
std::optional<Node> FetchTree(TestClient& client, const platform::Guid& group);

}  // namespace testing_support
