// MoveMacro (command 16): move a macro with its subtree to another parent, in the same group or
// another one.
#include "commands/editing.h"
#include "commands/macro_editing.h"
#include "commands/resolve_path.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

void MoveMacro(CMVS5ClientSession& session, const PacketHeader&) {
  const std::span<const std::byte> request = session.request_data();
  platform::ReadCursor cursor(request);
  MacroPath source, target;
  uint32_t index = 0;
  // Two paths and the index, and nothing after them.
  if (request.size() < 12 || !ReadMacroPath(cursor, source) || !ReadMacroPath(cursor, target) ||
      !cursor.U32(index) || cursor.remaining() != 0) {
    session.SendStatus(StatusMalformed, u"Invalid macro data size", StateLoggedIn);
    return;
  }
  if (source.count == 1) {
    session.SendStatus(StatusMalformed, u"Cannot move macro group", StateLoggedIn);
    return;
  }

  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  CMVS5Macro* moved = ResolveWritablePath(session, source);
  if (moved == nullptr) return;
  CMVS5Macro* parent = ResolveWritablePath(session, target);
  if (parent == nullptr) return;
  // Into itself or below itself the macro would leave its group and its parent chain would
  // become a circle.
  if (parent->IsWithin(*moved)) {
    locks.store.Release();
    session.SendStatus(StatusConflict, u"Cannot move a macro into itself or into its own subtree",
                       StateLoggedIn);
    return;
  }
  if (!moved->CanLock(&session, true)) {
    locks.store.Release();
    session.SendStatus(StatusLocked, u"Source macro is locked by another client", StateLoggedIn);
    return;
  }
  const platform::Guid key = moved->guid();
  for (const auto& child : parent->children()) {
    if (child.get() != moved && child->guid() == key) {
      locks.store.Release();
      session.SendStatus(StatusConflict,
                         u"Macro with the same GUID already exists in the target macro",
                         StateLoggedIn);
      return;
    }
  }
  moved->TouchGroup();
  std::unique_ptr<CMVS5Macro> detached = moved->Detach();
  // The index counts the parent's children after the detach, so a move within one parent
  // reorders.
  parent->InsertChild(std::move(detached), static_cast<int32_t>(index));
  parent->TouchGroup();
  data.MarkDirty();
  locks.store.Release();

  PublishRequest(session, key, CommandMoveMacro);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
