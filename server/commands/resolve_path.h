// A session's view of group access: which groups it sees, and the resolution of a MacroPath to
// a node the session may change, which every editing command goes through.
#pragma once

#include "net/client_session.h"
#include "store/macro_group.h"
#include "store/macro_path.h"

// Whether the group is visible to the session's user: an administrator, or any access.
// REQUIRES: the store's lock held.
bool CanSee(const CMVS5ClientSession& session, const CMVS5MacroGroup& group);

// The node the path names (a group's root node for a one-GUID path), when the session's user may
// write to its group; otherwise none, with the failure reply already queued (status 9 for an
// empty path, 7 for an unknown group or macro, 8 without write access). Lock holders are not
// looked at.
// REQUIRES: the store's lock held exclusively (the caller goes on to change the node).
CMVS5Macro* ResolveWritablePath(CMVS5ClientSession& session, const MacroPath& path);
