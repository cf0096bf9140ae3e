/*
 * Builds protocol requests, sends them over one Connection and turns the replies into typed
 * results. Each request is a header, an extension and a data part, laid out by Request and a fill
 * callback. Exchange pairs a request with its one expected reply, and NextReply skips and counts
 * any change notifications that arrive in between. Fields reads a reply's extension and reports a
 * short read only once, at the end. Connect must come first: the welcome it stores holds the
 * challenge that LogIn answers. The notification count is shared by NextReply and
 * WaitForNotification.
 */
#include "client/client.h"

#include <cstring>

#include "platform/text.h"
#include "protocol/password_response.h"

namespace client {

namespace {

using platform::ReadCursor;
using platform::WriteCursor;

// The fields of a reply's header extension, read with a cursor; any shortfall is a protocol
// error naming the reply.
class Fields {
 public:
  // The cursor starts past the fixed header, so reads begin at the extension; Echo shows that head
  // holds both the header and the extension.
  Fields(const Packet& packet, const char* what)
      : cursor_(std::span(packet.head).subspan(kHeaderSize)), what_(what) {}
  ReadCursor& cursor() { return cursor_; }
  bool ok() const { return ok_; }
  // After the first failed read ok_ stays false and later reads are skipped, returning 0 or empty
  // values. Callers can therefore read every field and check ok() once. For example, a welcome
  // with only 8 extension bytes gives major and minor, then build fails and the rest are skipped.
  uint32_t U32() {
    uint32_t v = 0;
    ok_ = ok_ && cursor_.U32(v);
    return v;
  }
  void Copy(void* out, size_t n) { ok_ = ok_ && cursor_.Copy(out, n); }
  void Skip(size_t n) { ok_ = ok_ && cursor_.Skip(n); }
  std::u16string Text(uint32_t units) {
    std::u16string text;
    ok_ = ok_ && cursor_.Utf16(units, text);
    return text;
  }
  platform::Guid Guid() {
    platform::Guid g;
    Copy(g.bytes.data(), g.bytes.size());
    return g;
  }
  // The message names the reply passed to the constructor, such as "short or malformed welcome".
  Error Fault() const { return Error::Protocol(std::string("short or malformed ") + what_); }

 private:
  ReadCursor cursor_;
  const char* what_;
  bool ok_ = true;
};

// A request whose extension is a group GUID (fetch, read access).
std::vector<std::byte> GroupRequest(uint32_t command, const platform::Guid& group) {
  // The extension is 16 bytes (the GUID) and there is no data part.
  return Request(command, 16, 0, [&](WriteCursor& out) { out.Bytes(group.bytes.data(), 16); });
}

// A request whose extension is one u32 (delete user, end session).
std::vector<std::byte> NumberRequest(uint32_t command, uint32_t number) {
  return Request(command, 4, 0, [&](WriteCursor& out) { out.U32(number); });
}

}  // namespace

// The vector is sized exactly and value-initialised to zeros, so a fill that writes fewer bytes
// than declared leaves zeros, not garbage. The header's first size counts the header plus the
// extension, and the second counts the data alone. A null fill suits requests with no extension or
// data.
std::vector<std::byte> Request(uint32_t command, size_t extension, size_t data,
                               const std::function<void(WriteCursor&)>& fill) {
  std::vector<std::byte> bytes(kHeaderSize + extension + data);
  WriteCursor out(bytes);
  PacketHeader::Write(out, static_cast<uint32_t>(kHeaderSize + extension),
                      static_cast<uint32_t>(data), command);
  if (fill) fill(out);
  return bytes;
}

// A u32 count plus 16 bytes per GUID, matching WritePath: a two-GUID path takes 36 bytes.
size_t PathSize(const Path& path) { return 4 + 16 * path.size(); }

void WritePath(WriteCursor& out, const Path& path) {
  out.U32(static_cast<uint32_t>(path.size()));
  for (const platform::Guid& g : path) out.Bytes(g.bytes.data(), g.bytes.size());
}

// The server must speak first with a welcome; any other first packet fails the connection.
Result<Client> Client::Connect(const std::string& host, uint16_t port,
                               std::chrono::milliseconds limit) {
  auto connection = Connection::Open(host, port, limit);
  if (!connection) return connection.error();
  Client client(std::move(*connection));
  auto packet = client.NextReply();
  if (!packet) return packet.error();
  if (packet->header.command != CommandWelcome) {
    return Error::Protocol("the server did not start with a welcome");
  }
  Fields f(*packet, "welcome");
  Welcome& w = client.welcome_;
  w.major = f.U32();
  w.minor = f.U32();
  w.build = f.U32();
  f.Copy(w.challenge.data(), w.challenge.size());
  const uint32_t low = f.U32();
  const uint32_t high = f.U32();
  // The file time arrives low word first: low=2, high=1 give 0x100000002.
  w.filetime = uint64_t{high} << 32 | low;
  w.text = f.Text(f.U32());
  if (!f.ok()) return f.Fault();
  return client;
}

// Errors from Receive are returned unchanged. Notifications are only counted here so that
// WaitForNotification can report them later.
Result<Packet> Client::NextReply() {
  for (;;) {
    auto packet = connection_.Receive();
    if (!packet || packet->header.command != CommandChangeNotification) return packet;
    ++notifications_;
  }
}

// A status reply is handled before the command check. A nonzero status becomes a Refused error
// carrying its text. Status 0 is accepted only when the caller expects a status. For example,
// FetchChange expects a change record, and a reply of status 14 comes back as Refused(14).
Result<Packet> Client::Exchange(std::span<const std::byte> request, uint32_t reply) {
  if (auto sent = connection_.Send(request); !sent) return sent.error();
  auto packet = NextReply();
  if (!packet) return packet;
  const uint32_t command = packet->header.command;
  if (command == CommandStatus) {
    Fields f(*packet, "status reply");
    const uint32_t status = f.U32();
    const std::u16string text = f.Text(f.U32());
    if (!f.ok()) return f.Fault();
    if (status != StatusSuccess) return Error::Refused(status, platform::ToUtf8(text));
    if (reply == CommandStatus) return packet;
    return Error::Protocol("status 0 where reply " + std::to_string(reply) + " was expected");
  }
  if (command != reply) {
    return Error::Protocol("reply " + std::to_string(command) + " where " +
                           std::to_string(reply) + " was expected");
  }
  return packet;
}

Result<Done> Client::StatusOnly(std::span<const std::byte> request) {
  auto packet = Exchange(request, CommandStatus);
  if (!packet) return packet.error();
  return Done{};
}

// The response is computed from the welcome's challenge, so this needs a Client made by Connect.
Result<Login> Client::LogIn(std::u16string_view name, std::u16string_view password) {
  const Md5Digest response = PasswordResponse(welcome_.challenge, password);
  // The 104 fixed bytes must equal what the lambda writes before the name, because Request does
  // not check the count. The name is UTF-16 at two bytes per unit, and its length field counts
  // units, not bytes.
  const auto request = Request(CommandLogin, 104 + 2 * name.size(), 0, [&](WriteCursor& out) {
    for (uint32_t v : kClientVersion) out.U32(v);
    out.U32(0);
    out.U32(1);  // login type: password
    out.Zeros(64);
    out.U32(static_cast<uint32_t>(name.size()));
    out.Bytes(response.data(), response.size());
    out.Utf16(name);
  });
  auto packet = Exchange(request, CommandLoginReply);
  if (!packet) return packet.error();
  Fields f(*packet, "login reply");
  Login login;
  login.rights = f.U32();
  // The unit count of the name comes before uid, session and address, but the name itself is read
  // last.
  f.Skip(68);
  const uint32_t units = f.U32();
  login.uid = f.U32();
  login.session = f.U32();
  f.Copy(login.address.data(), login.address.size());
  login.name = f.Text(units);
  if (!f.ok()) return f.Fault();
  return login;
}

Result<std::vector<std::byte>> Client::Echo(std::span<const std::byte> payload) {
  const auto request = Request(CommandEcho, payload.size(), 0,
                               [&](WriteCursor& out) { out.Bytes(payload); });
  auto packet = Exchange(request, CommandEcho);
  if (!packet) return packet.error();
  // The payload comes back as the reply's extension, everything after the fixed header.
  return std::vector<std::byte>(packet->head.begin() + kHeaderSize, packet->head.end());
}

// The count is in the extension, and the entries follow one another in the data part.
Result<std::vector<GroupSummary>> Client::ListGroups() {
  auto packet = Exchange(Request(CommandListGroups, 0, 0, nullptr), CommandGroupList);
  if (!packet) return packet.error();
  Fields f(*packet, "group list");
  const uint32_t count = f.U32();
  if (!f.ok()) return f.Fault();
  std::vector<GroupSummary> groups;
  ReadCursor data(packet->data);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0, units = 0;
    GroupSummary g;
    if (!data.U32(length) || !data.Copy(g.guid.bytes.data(), 16) || !data.U32(g.rights) ||
        !data.U32(units) || !data.Utf16(units, g.name) || length != 28 + uint64_t{units} * 2) {
      return Error::Protocol("short or malformed group list");
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

Result<Group> Client::FetchGroup(const platform::Guid& group) {
  auto packet = Exchange(GroupRequest(CommandFetchGroup, group), CommandGroup);
  if (!packet) return packet.error();
  // The extension holds the group summary, and the data part holds the macro tree, which is parsed
  // into a fresh root.
  Fields f(*packet, "group");
  Group g;
  f.Skip(4);  // record length
  g.summary.guid = f.Guid();
  g.summary.rights = f.U32();
  g.summary.name = f.Text(f.U32());
  if (!f.ok()) return f.Fault();
  g.root = std::make_unique<CMVS5Macro>();
  ReadCursor data(packet->data);
  uint32_t failure = 0;
  if (!ReadMacroRecord(data, failure, *g.root)) {
    return Error::Protocol("malformed macro tree in group reply");
  }
  return g;
}

Result<GroupAccess> Client::ReadGroupAccess(const platform::Guid& group) {
  auto packet = Exchange(GroupRequest(CommandReadGroupAccess, group), CommandGroupAccess);
  if (!packet) return packet.error();
  Fields f(*packet, "group access");
  GroupAccess access;
  access.guid = f.Guid();
  access.flags = f.U32();
  access.owner = f.U32();
  const uint32_t count = f.U32();
  if (!f.ok()) return f.Fault();
  ReadCursor data(packet->data);
  for (uint32_t i = 0; i < count; ++i) {
    AccessEntry e;
    uint32_t grant = 0;
    // Each entry is 8 bytes of data; any nonzero grant word reads as true.
    if (!data.U32(e.uid) || !data.U32(grant)) return Error::Protocol("short group access list");
    e.grant = grant != 0;
    access.entries.push_back(e);
  }
  return access;
}

Result<Done> Client::ChangeGroupAccess(const GroupAccess& access) {
  // The extension is 28 bytes: GUID, flags, owner and entry count. The entries then continue on
  // the same cursor into the data part, at 8 bytes each.
  const size_t data = 8 * access.entries.size();
  return StatusOnly(Request(CommandChangeGroupAccess, 28, data, [&](WriteCursor& out) {
    out.Bytes(access.guid.bytes.data(), 16);
    out.U32(access.flags);
    out.U32(access.owner);
    out.U32(static_cast<uint32_t>(access.entries.size()));
    for (const AccessEntry& e : access.entries) {
      out.U32(e.uid);
      out.U32(e.grant ? 1 : 0);
    }
  }));
}

Result<Done> Client::LockMacro(const Path& path, bool lock, bool subtree) {
  return StatusOnly(Request(CommandLockMacro, 4 + PathSize(path), 0, [&](WriteCursor& out) {
    // Bit 1 asks for a lock (clear means unlock) and bit 2 extends it to the subtree.
    out.U32((lock ? 1u : 0u) | (subtree ? 2u : 0u));
    WritePath(out, path);
  }));
}

Result<Done> Client::AddMacro(const Path& parent, int32_t index, const CMVS5Macro& macro) {
  const uint64_t record = macro.RecordSize();
  // The record size is checked before the buffer is allocated, so an oversized macro fails without
  // sending.
  if (record > kMaxDataSize) return Error::Protocol("macro too big for one request");
  return StatusOnly(Request(CommandAddMacro, 0, PathSize(parent) + 4 + record,
                            [&](WriteCursor& out) {
                              WritePath(out, parent);
                              // A negative index travels as its two's-complement u32; -1 becomes
                              // 0xFFFFFFFF.
                              out.U32(static_cast<uint32_t>(index));
                              macro.WriteRecord(out);
                            }));
}

Result<Done> Client::DeleteMacro(const Path& path) {
  return StatusOnly(Request(CommandDeleteMacro, 0, PathSize(path),
                            [&](WriteCursor& out) { WritePath(out, path); }));
}

Result<Done> Client::UpdateMacro(const Path& path, const CMVS5Macro& record) {
  const uint64_t size = record.RecordSize();
  if (size > kMaxDataSize) return Error::Protocol("macro too big for one request");
  return StatusOnly(Request(CommandUpdateMacro, 0, PathSize(path) + size, [&](WriteCursor& out) {
    WritePath(out, path);
    record.WriteRecord(out);
  }));
}

Result<Done> Client::MoveMacro(const Path& source, const Path& target, int32_t index) {
  return StatusOnly(Request(CommandMoveMacro, 0, PathSize(source) + PathSize(target) + 4,
                            [&](WriteCursor& out) {
                              WritePath(out, source);
                              WritePath(out, target);
                              out.U32(static_cast<uint32_t>(index));
                            }));
}

Result<Done> Client::CreateGroup(const platform::Guid& group, std::u16string_view name) {
  return StatusOnly(Request(CommandCreateGroup, 0, PathSize({group}) + 4 + 2 * name.size(),
                            [&](WriteCursor& out) {
                              WritePath(out, {group});
                              out.U32(static_cast<uint32_t>(name.size()));
                              out.Utf16(name);
                            }));
}

Result<std::optional<ChangeRecord>> Client::FetchChange() {
  auto packet = Exchange(Request(CommandFetchChange, 0, 0, nullptr), CommandChangeRecord);
  if (!packet) {
    // Status NoChange is the normal end of a fetch sequence, so it yields an empty optional rather
    // than an error.
    if (packet.error().kind == Error::Kind::Refused && packet.error().status == StatusNoChange) {
      return std::optional<ChangeRecord>();
    }
    return packet.error();
  }
  Fields f(*packet, "change record");
  ChangeRecord record;
  record.more = f.U32() != 0;
  record.kind = f.U32();
  if (!f.ok()) return f.Fault();
  record.data = std::move(packet->data);
  return std::optional<ChangeRecord>(std::move(record));
}

// waited_ is the notification count already handed out. Notifications counted by an earlier
// NextReply make this return true at once, without reading. It returns false when the limit passes
// or the connection is not readable in time. Any other packet is a protocol error, since no
// request is outstanding.
Result<bool> Client::WaitForNotification(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waited_ == notifications_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection_.Readable(left)) return false;
    auto packet = connection_.Receive();
    if (!packet) return packet.error();
    if (packet->header.command != CommandChangeNotification) {
      return Error::Protocol("unexpected packet " + std::to_string(packet->header.command) +
                             " without a request");
    }
    ++notifications_;
  }
  waited_ = notifications_;
  return true;
}

Result<UserList> Client::ListUsers() {
  auto packet = Exchange(Request(CommandListUsers, 0, 0, nullptr), CommandUserList);
  if (!packet) return packet.error();
  Fields f(*packet, "user list");
  // The extension holds a skipped word and then the user and session counts. The data part holds
  // all user records first, then the 36-byte session entries.
  f.Skip(4);  // the constant 2
  const uint32_t users = f.U32();
  const uint32_t sessions = f.U32();
  if (!f.ok()) return f.Fault();
  UserList list;
  ReadCursor data(packet->data);
  for (uint32_t i = 0; i < users; ++i) {
    UserAccount account;
    if (!ReadUserRecord(data, account)) return Error::Protocol("short user record");
    list.users.push_back(std::move(account));
  }
  for (uint32_t i = 0; i < sessions; ++i) {
    SessionEntry s;
    if (!data.U32(s.number) || !data.Copy(s.address.data(), 16) || !data.U32(s.version[0]) ||
        !data.U32(s.version[1]) || !data.U32(s.version[2]) || !data.U32(s.uid)) {
      return Error::Protocol("short session entry");
    }
    list.sessions.push_back(s);
  }
  return list;
}

namespace {

std::vector<std::byte> UserRequest(uint32_t command, const UserAccount& account) {
  return Request(command, UserRecordSize(account), 0,
                 [&](WriteCursor& out) { WriteUserRecord(account, out); });
}

// The account travels in the header, whose size the protocol caps.
bool FitsHeader(const UserAccount& account) {
  // The account is carried in the extension, so its record plus the fixed header must fit the
  // protocol's header cap; AddUser and UpdateUser check this before building anything.
  return kHeaderSize + UserRecordSize(account) <= kMaxHeaderSize;
}

const char kTooLong[] = "name and password together are too long for one request";

}  // namespace

Result<Done> Client::AddUser(const UserAccount& account) {
  if (!FitsHeader(account)) return Error::Protocol(kTooLong);
  return StatusOnly(UserRequest(CommandAddUser, account));
}

Result<Done> Client::UpdateUser(const UserAccount& account) {
  if (!FitsHeader(account)) return Error::Protocol(kTooLong);
  return StatusOnly(UserRequest(CommandUpdateUser, account));
}

Result<Done> Client::DeleteUser(uint32_t uid) {
  return StatusOnly(NumberRequest(CommandDeleteUser, uid));
}

Result<Done> Client::KillSession(uint32_t session) {
  return StatusOnly(NumberRequest(CommandKillSession, session));
}

Result<Done> Client::RestartService() {
  return StatusOnly(Request(CommandRestartService, 0, 0, nullptr));
}

}  // namespace client
