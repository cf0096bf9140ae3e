/*
 * Access checks for a session's user: administrators pass every test, and others go by the group's
 * access entry for their UID. Path resolution tests in a fixed order (empty path, group, access,
 * node) and queues one failure reply for the first test that fails.
 */
#include "commands/resolve_path.h"

#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"
#include "store/user_account.h"

bool CanSee(const CMVS5ClientSession& session, const CMVS5MacroGroup& group) {
  return (session.user_flags & UserAdmin) || group.AccessFor(session.user_uid) != AccessNone;
}

CMVS5Macro* ResolveWritablePath(CMVS5ClientSession& session, const MacroPath& path) {
  if (path.count == 0) {
    session.SendStatus(StatusConflict, u"Macro path is empty", StateLoggedIn);
    return nullptr;
  }
  CMVS5MacroGroup* group = session.server.settings.data.FindGroup(path.At(0));
  if (group == nullptr) {
    session.SendStatus(StatusNotFound, u"Specified macro group was not found", StateLoggedIn);
    return nullptr;
  }
  if (!(session.user_flags & UserAdmin)) {
    const uint32_t access = group->AccessFor(session.user_uid);
    if (access == AccessNone) {
      session.SendStatus(StatusNoRights, u"You do not have access to the specified macro group",
                         StateLoggedIn);
      return nullptr;
    }
    if (access == AccessRead) {
      session.SendStatus(StatusNoRights,
                         u"You do not have write access to the specified macro group",
                         StateLoggedIn);
      return nullptr;
    }
  }
  // The first GUID only selects the group, and the rest is searched from the group's root, so a
  // one-GUID path yields the root node itself.
  CMVS5Macro* node = group->FindPath(path.BelowGroup());
  if (node == nullptr) session.SendStatus(StatusNotFound, u"Macro was not found", StateLoggedIn);
  return node;
}
