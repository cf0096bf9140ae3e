// Change notifications: how a session learns of the changes other sessions made. A session that
// finds new records concerning it sends its client a bare notification (command 11); the client
// then fetches the records one by one, oldest first, with command 12.
//
// Change record data always starts with a MacroPath whose first GUID names the group concerned;
// a move (kind 16) holds the destination path right after the source path.
#pragma once

#include <cstdint>

#include "net/client_session.h"

// Whether the record concerns the session: never its own change or a record without
// originator; always a change of a group's access settings (kind 111); otherwise when the
// session's user may see the group the record names, or when that group is gone and the record
// is a delete, or for a move when the user may see the destination group.
// REQUIRES: the store's lock held (shared suffices), which a walk over many records takes once,
// after the change list lock. Session callback only (reads the login state).
bool ChangeConcernsSession(const CMVS5ClientSession& session, const SharedPayload& record);

// A stage of the transfer step, run when nothing is left to send: looks at the records published
// since the session last looked, moves its delivered revision past those that do not concern it,
// and queues one change notification when a record concerning it is new since then. Returns
// whether it queued one. Returns at once, without a lock, when nothing new was published.
// REQUIRES: no reply being sent; no shared lock held.
bool PushChanges(CMVS5ClientSession& session);

// Command 12: replies with the oldest record above the session's delivered revision that
// concerns it (reply 13, "more" set when another such record lies above it) and moves the
// delivered revision to it; status 14 when there is none. The request's fields are ignored.
void FetchChange(CMVS5ClientSession& session, const PacketHeader& request);
