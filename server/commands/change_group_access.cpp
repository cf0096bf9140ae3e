// ChangeGroupAccess (command 111).
#include "commands/editing.h"
#include "commands/group_management.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

namespace {

constexpr uint32_t kRequestSize = 52;
constexpr uint32_t kGuidOffset = 24;
constexpr uint32_t kFlagsOffset = 40;
constexpr uint32_t kOwnerOffset = 44;
constexpr uint32_t kCountOffset = 48;
constexpr uint32_t kItemSize = 8;
constexpr uint32_t kRecordSize = 20;  // a MacroPath naming only the group

}  // namespace

void ChangeGroupAccess(CMVS5ClientSession& session, const PacketHeader& request) {
  const std::span<const std::byte> header = session.request_bytes();
  const uint32_t count =
      request.header_size == kRequestSize ? platform::LoadU32(&header[kCountOffset]) : 0;
  const std::span<const std::byte> items = session.request_data();
  // Without entries a data part, if any, is ignored.
  if (request.header_size != kRequestSize ||
      (count != 0 && items.size() != uint64_t{kItemSize} * count)) {
    session.SendStatus(StatusMalformed, u"Invalid packet size", StateLoggedIn);
    return;
  }
  std::vector<uint32_t> entries(count);
  platform::ReadCursor cursor(items);
  for (uint32_t& entry : entries) {
    uint32_t uid = 0, grant = 0;
    cursor.U32(uid);
    cursor.U32(grant);
    entry = (uid & AccessEntryUidMask) | ((grant & 1) != 0 ? AccessEntryGrant : 0);
  }

  PayloadRef record(SharedPayload::Create());
  record->Resize(kRecordSize);
  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  CMVS5MacroGroup* group = data.FindGroup(LoadGuid(&header[kGuidOffset]));
  if (group == nullptr) {
    locks.store.Release();
    session.SendStatus(StatusNotFound, u"Requested macro group was not found", StateLoggedIn);
    return;
  }
  group->set_owner_uid(platform::LoadU32(&header[kOwnerOffset]));
  group->set_flags(platform::LoadU32(&header[kFlagsOffset]) & (GroupOpen | GroupReadOnly));
  group->set_access_list(std::move(entries));
  group->IncrementRevision();  // the next fetch builds a new snapshot
  // Saved by the next housekeeping save like any other change: left to the final save alone, a
  // crash would silently give a revoked user his access back.
  data.MarkDirty();
  platform::WriteCursor out(record->data());
  out.U32(1);
  out.Bytes(group->guid().bytes.data(), group->guid().bytes.size());
  record->key = group->guid();
  record->kind = CommandChangeGroupAccess;
  locks.store.Release();

  session.server.PublishChange(session, *record);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
