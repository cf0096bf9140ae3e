#include "protocol/change_notifications.h"

#include <algorithm>

#include "commands/resolve_path.h"
#include "host/settings.h"
#include "net/server.h"
#include "platform/clock.h"
#include "store/data.h"
#include "store/macro_path.h"

namespace {

constexpr uint32_t kKindAccessChanged = CommandChangeGroupAccess;
constexpr uint32_t kKindDeleted = CommandDeleteMacro;
constexpr uint32_t kKindMoved = CommandMoveMacro;
constexpr uint32_t kRecordReplySize = 32;

}  // namespace

void CMVServer5::PublishChange(CMVS5ClientSession& publisher, SharedPayload& record) {
  uint32_t revision;
  {
    platform::ScopedLock guard(change_list.lock(), platform::LockMode::Exclusive);
    revision = change_list.Append(record, publisher.session_number, platform::TickCount64());
    // A publisher that was up to date skips its own change at once.
    if (publisher.delivered_revision.load() + 1 == revision) {
      publisher.delivered_revision.store(revision);
      publisher.seen_revision.store(revision);
    }
  }
  platform::ScopedLock guard(session_list_lock, platform::LockMode::Shared);
  for (const auto& session : active_sessions) {
    if (session.get() != &publisher && session->seen_revision.load() < revision) {
      session->event().Set();
    }
  }
}

bool ChangeConcernsSession(const CMVS5ClientSession& session, const SharedPayload& record) {
  if (record.originator == 0 || record.originator == session.session_number) return false;
  if (record.kind == kKindAccessChanged) return true;
  // Records are built by the commands and always hold their path; the bounds are checked anyway
  // so that no record can make this read outside its bytes.
  platform::ReadCursor cursor(record.data());
  MacroPath source;
  if (!ReadMacroPath(cursor, source) || source.count == 0) return false;

  CMVS5Data& data = session.server.settings.data;
  const CMVS5MacroGroup* group = data.FindGroup(source.At(0));
  if (group != nullptr && CanSee(session, *group)) return true;
  if (group == nullptr && record.kind == kKindDeleted) return true;  // a deleted group
  if (record.kind != kKindMoved) return false;
  MacroPath target;
  if (!ReadMacroPath(cursor, target) || target.count == 0) return false;
  const CMVS5MacroGroup* destination = data.FindGroup(target.At(0));
  return destination != nullptr && CanSee(session, *destination);
}

bool PushChanges(CMVS5ClientSession& session) {
  ChangeList& changes = session.server.change_list;
  const uint32_t old_seen = session.seen_revision.load();
  if (changes.revision() <= old_seen) return false;

  platform::ScopedLock guard(changes.lock(), platform::LockMode::Shared);
  platform::ScopedLock store(session.server.settings.data.Lock(), platform::LockMode::Shared);
  const uint32_t delivered = session.delivered_revision.load();
  // Under the lock the counter is the newest revision handed out; records below it that are not
  // in the list were pruned or withdrawn, so the session has seen all there is up to it.
  uint32_t seen = std::max(old_seen, changes.revision());
  uint32_t oldest = 0;
  bool notify = false;
  const auto& records = changes.records();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const SharedPayload& record = **it;
    if (record.revision <= delivered) break;
    if (ChangeConcernsSession(session, record)) {
      oldest = record.revision;
      if (record.revision > old_seen) notify = true;
    }
  }
  session.seen_revision.store(seen);
  // Records already announced but not fetched stay above the delivered revision, so that they
  // do not cause another notification.
  session.delivered_revision.store(oldest != 0 ? oldest - 1 : seen);
  store.Release();
  guard.Release();

  if (!notify) return false;
  platform::WriteCursor out(session.send_buffer());
  PacketHeader::Write(out, kHeaderSize, 0, CommandChangeNotification);
  session.SendPacket(session.protocol_state, false);  // the receive goes on where it stood
  return true;
}

void FetchChange(CMVS5ClientSession& session, const PacketHeader&) {
  ChangeList& changes = session.server.change_list;
  platform::ScopedLock guard(changes.lock(), platform::LockMode::Exclusive);
  platform::ScopedLock store(session.server.settings.data.Lock(), platform::LockMode::Shared);
  const uint32_t delivered = session.delivered_revision.load();
  SharedPayload* first = nullptr;
  bool more = false;
  const auto& records = changes.records();
  for (auto it = records.rbegin(); it != records.rend() && (*it)->revision > delivered; ++it) {
    if (!ChangeConcernsSession(session, **it)) continue;
    more = first != nullptr;
    first = it->get();
  }
  store.Release();
  if (first == nullptr) {
    guard.Release();
    session.SendStatus(StatusNoChange, u"", StateLoggedIn);
    return;
  }
  first->AddReference();
  PayloadRef record(first);
  guard.Release();
  session.delivered_revision.store(record->revision);

  platform::WriteCursor out(session.send_buffer());
  PacketHeader::Write(out, kRecordReplySize, record->size, CommandChangeRecord);
  out.U32(more ? 1 : 0);
  out.U32(record->kind);
  if (kRecordReplySize + uint64_t{record->size} <= kBufferSize) {
    // A small record goes out with its header in one send.
    const std::byte* bytes = out.position();
    out.Bytes(record->data());
    session.SendPacket(StateLoggedIn, true, {bytes, record->size});
    return;
  }
  const std::span<const std::byte> bytes = record->data();
  session.SetSentPayload(std::move(record));  // released once the reply is out
  session.SendPacket(StateLoggedIn, true, bytes);
}
