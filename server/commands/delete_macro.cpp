// DeleteMacro (command 14): delete a macro with its subtree, or a whole group.
#include "commands/editing.h"
#include "commands/macro_editing.h"
#include "commands/resolve_path.h"
#include "commands/snapshot_cache.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

void DeleteMacro(CMVS5ClientSession& session, const PacketHeader&) {
  platform::ReadCursor cursor(session.request_data());
  MacroPath path;
  if (!ReadMacroPath(cursor, path)) {
    session.SendStatus(StatusMalformed, u"Invalid macro data size", StateLoggedIn);
    return;
  }

  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  CMVS5Macro* node = ResolveWritablePath(session, path);
  if (node == nullptr) return;
  if (!node->CanLock(&session, true)) {
    locks.store.Release();
    session.SendStatus(StatusLocked, u"Target macro is locked by another client", StateLoggedIn);
    return;
  }
  const platform::Guid key = node->guid();
  std::unique_ptr<CMVS5MacroGroup> removed;
  if (path.count == 1) {
    CMVS5MacroGroup* group = node->Group();
    // Only the owner deletes a group; an administrator is no exception.
    if (group->owner_uid() != session.user_uid) {
      locks.store.Release();
      session.SendStatus(StatusNoRights,
                         u"You cannot delete macro group that does not belong to you",
                         StateLoggedIn);
      return;
    }
    removed = data.RemoveGroup(group);
    // Sessions still sending snapshots of this group keep them, but a group created later with
    // the same GUID starts again at revision 0 and must never be served the old tree.
    PayloadOwner& cache = session.server.snapshot_cache;
    platform::ScopedLock cache_guard(cache.lock, platform::LockMode::Exclusive);
    ForgetSnapshots(cache, key);
  } else {
    node->TouchGroup();
    node->DetachAndDelete();
  }
  data.MarkDirty();
  locks.store.Release();
  removed.reset();  // a whole group's tree is freed outside the lock

  PublishRequest(session, key, CommandDeleteMacro);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
