// Client: one logged-in conversation with the server. Blocking calls, one request and its reply
// each, every wait bounded by the connection's limit. The server may push change notifications
// (command 11) at any time; they are counted, never mistaken for replies.
//
// Records that are the same on the wire and in the data file (MacroRecord, UserRecord) are read
// and written with the store's own code, so the client and the server cannot disagree on them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "client/result.h"
#include "platform/guid.h"
#include "store/macro.h"
#include "store/user_account.h"

namespace client {

// A node's address: the group's GUID, then the macros' GUIDs from the top level down.
using Path = std::vector<platform::Guid>;

struct Welcome {
  uint32_t major = 0, minor = 0, build = 0;
  std::array<uint8_t, 16> challenge{};
  uint64_t filetime = 0;  // UTC, 100 ns since 1601-01-01
  std::u16string text;
};

struct Login {
  uint32_t rights = 0;  // bit 0 administrator, bit 1 may not create groups
  uint32_t uid = 0;
  uint32_t session = 0;
  std::array<uint8_t, 16> address{};  // the client's address as the server sees it (IPv6 form)
  std::u16string name;
  bool admin() const { return (rights & 1) != 0; }
};

struct GroupSummary {
  platform::Guid guid;
  uint32_t rights = 0;  // bit 0 may write, bit 1 owns the group
  std::u16string name;
};

// A group as fetched: its summary and its root node (the group's GUID and data, the macros).
struct Group {
  GroupSummary summary;
  std::unique_ptr<CMVS5Macro> root;
};

struct AccessEntry {
  uint32_t uid = 0;
  bool grant = false;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct GroupAccess {
  platform::Guid guid;
  uint32_t flags = 0;  // bit 0 open, bit 1 read only
  uint32_t owner = 0;
  std::vector<AccessEntry> entries;
};

struct SessionEntry {
  uint32_t number = 0;
  std::array<uint8_t, 16> address{};
  std::array<uint32_t, 3> version{};
  uint32_t uid = 0;
};

struct UserList {
  std::vector<UserAccount> users;  // passwords in plain text, as the server sent them
  std::vector<SessionEntry> sessions;
};

struct ChangeRecord {
  uint32_t kind = 0;  // the command that made the change: 10, 14, 15, 16, 17 or 111
  bool more = false;  // a further record concerning this session is waiting
  std::vector<std::byte> data;
};

// The version this client announces at login.
constexpr std::array<uint32_t, 3> kClientVersion = {5, 0, 68};

class Client {
 public:
  // Connects and reads the welcome packet.
  static Result<Client> Connect(const std::string& host, uint16_t port,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

  const Welcome& welcome() const { return welcome_; }
  // How long each wait for the server may take.
  void set_limit(std::chrono::milliseconds limit) { connection_.set_limit(limit); }

  // Logs in with the MD5 challenge response; the password never goes over the wire.
  Result<Login> LogIn(std::u16string_view name, std::u16string_view password);

  // Command 1: the server sends `payload` back.
  Result<std::vector<std::byte>> Echo(std::span<const std::byte> payload);

  // Browsing.
  Result<std::vector<GroupSummary>> ListGroups();
  Result<Group> FetchGroup(const platform::Guid& group);
  Result<GroupAccess> ReadGroupAccess(const platform::Guid& group);  // administrators

  // Editing; each is one status reply.
  Result<Done> LockMacro(const Path& path, bool lock, bool subtree);
  // Adds `macro` with its subtree under `parent`, before the child at `index` (-1 appends).
  Result<Done> AddMacro(const Path& parent, int32_t index, const CMVS5Macro& macro);
  Result<Done> DeleteMacro(const Path& path);
  // Sets the data of the node at `path` to `record`'s, and of each child `record` names.
  Result<Done> UpdateMacro(const Path& path, const CMVS5Macro& record);
  Result<Done> MoveMacro(const Path& source, const Path& target, int32_t index);
  Result<Done> CreateGroup(const platform::Guid& group, std::u16string_view name);
  Result<Done> ChangeGroupAccess(const GroupAccess& access);  // administrators

  // Changes: the next pending record, or nullopt when none is pending (status 14).
  Result<std::optional<ChangeRecord>> FetchChange();
  // Change notifications received so far (they arrive on their own and while waiting for
  // replies).
  uint64_t notifications() const { return notifications_; }
  // Waits up to `limit` for a notification that has not been waited for yet; true when one came
  // (or had already come), false when the time ran out.
  Result<bool> WaitForNotification(std::chrono::milliseconds limit);

  // Administration (administrators only).
  Result<UserList> ListUsers();
  Result<Done> AddUser(const UserAccount& account);     // its UID is not used
  Result<Done> UpdateUser(const UserAccount& account);  // the account with account.uid
  Result<Done> DeleteUser(uint32_t uid);
  Result<Done> KillSession(uint32_t session);
  Result<Done> RestartService();

 private:
  explicit Client(Connection connection) : connection_(std::move(connection)) {}
  // Sends the request and returns the first reply that is not a notification: a status reply
  // with a status other than 0 becomes a Refused error; a reply with another command than
  // `reply` (or a status 0 where `reply` is not 0) a Protocol error.
  Result<Packet> Exchange(std::span<const std::byte> request, uint32_t reply);
  Result<Done> StatusOnly(std::span<const std::byte> request);
  // The next packet that is not a notification, counting those.
  Result<Packet> NextReply();

  Connection connection_;
  Welcome welcome_;
  uint64_t notifications_ = 0;
  uint64_t waited_ = 0;  // notifications already reported by WaitForNotification
};

// Request bytes: a header with `extension` bytes after it and `data` bytes of data part, the
// extension and data written by `fill` through one cursor (header first).
std::vector<std::byte> Request(uint32_t command, size_t extension, size_t data,
                               const std::function<void(platform::WriteCursor&)>& fill);

// Writes a Path as a MacroPath (count, GUIDs). PathSize: 4 + 16 per GUID.
size_t PathSize(const Path& path);
void WritePath(platform::WriteCursor& out, const Path& path);

}  // namespace client
