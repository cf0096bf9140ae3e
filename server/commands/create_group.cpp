// CreateGroup (command 17).
#include "commands/editing.h"
#include "commands/group_management.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

namespace {

// Upper bound on the name, counted in UTF-16 units, not bytes.
constexpr uint32_t kMaxNameUnits = 256;

}  // namespace

void CreateGroup(CMVS5ClientSession& session, const PacketHeader&) {
  const std::span<const std::byte> request = session.request_data();
  platform::ReadCursor cursor(request);
  MacroPath path;
  if (request.size() < 8 || !ReadMacroPath(cursor, path)) {
    session.SendStatus(StatusMalformed, u"Invalid packet data size", StateLoggedIn);
    return;
  }
  // A group is addressed by a one-element path, and that element's GUID becomes the new group's
  // GUID.
  if (path.count != 1) {
    session.SendStatus(StatusMalformed, u"Invalid macro group path", StateLoggedIn);
    return;
  }
  uint32_t units = 0;
  // The name must fill the rest of the data exactly, at two bytes per unit: units 3 needs 6 bytes
  // left. Widening to 64 bits keeps 2*units from wrapping.
  if (!cursor.U32(units) || cursor.remaining() != 2 * uint64_t{units}) {
    session.SendStatus(StatusMalformed, u"Invalid packet data size", StateLoggedIn);
    return;
  }
  if (units == 0 || units > kMaxNameUnits) {
    session.SendStatus(StatusMalformed, u"Invalid macro group name length", StateLoggedIn);
    return;
  }
  // The flag decides alone: administrators are no exception.
  if (session.user_flags & UserNoGroupCreate) {
    session.SendStatus(StatusNoRights, u"You cannot create macro groups", StateLoggedIn);
    return;
  }
  std::u16string name;
  cursor.Utf16(units, name);
  const platform::Guid guid = path.At(0);

  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  // Name and GUID are compared with every group while the store lock is held exclusively, so two
  // concurrent creates cannot both pass.
  for (const auto& group : data.groups()) {
    if (group->name() == name || group->guid() == guid) {
      locks.store.Release();
      session.SendStatus(StatusConflict, u"Macro group with such name or GUID already exists",
                         StateLoggedIn);
      return;
    }
  }
  auto group = std::make_unique<CMVS5MacroGroup>();
  group->set_guid(guid);
  group->set_name(std::move(name));
  group->set_owner_uid(session.user_uid);
  // The creator owns the group and is the only user granted access.
  group->set_access_list({session.user_uid | AccessEntryGrant});
  data.AppendGroup(std::move(group));
  data.MarkDirty();
  // Released before publishing, as ChangeLocks requires; the order lock stays held until return.
  locks.store.Release();

  PublishRequest(session, guid, CommandCreateGroup);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
