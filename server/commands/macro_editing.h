// The commands that change macro trees: lock or unlock (9), add (10), delete (14), update (15)
// and move (16) a macro. Each addresses its node with a MacroPath, resolves it with the write
// check (resolve_path.h) under the store's exclusive lock, tests and changes the tree in that one
// step, and queues exactly one StatusReply. The four content-changing commands then mark the
// store dirty, touch the revision of the groups they change, and publish their request data as
// the change record (kinds 10, 14, 15 and 16) after the store's lock is released.
//
// In every failure the store, the locks and the change list stay as they were.
#pragma once

#include "net/client_session.h"

// Header: lock flags at 24 (bit 0 lock, bit 1 whole subtree), MacroPath at 28.
void LockMacro(CMVS5ClientSession& session, const PacketHeader& request);
// Data: parent MacroPath, position index (i32), one MacroRecord ending the data part.
void AddMacro(CMVS5ClientSession& session, const PacketHeader& request);
// Data: MacroPath (one GUID: the whole group); bytes after it are ignored.
void DeleteMacro(CMVS5ClientSession& session, const PacketHeader& request);
// Data: MacroPath, then a MacroRecord giving the new data of the node and of the children it
// names; bytes after it are ignored.
void UpdateMacro(CMVS5ClientSession& session, const PacketHeader& request);
// Data: source MacroPath, target MacroPath (the new parent), position index (i32), exactly.
void MoveMacro(CMVS5ClientSession& session, const PacketHeader& request);
