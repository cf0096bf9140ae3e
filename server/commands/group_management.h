// Group management: create a group (17) and change a group's access settings (111, for
// administrators; the dispatcher refuses others). Each queues exactly one StatusReply and, on
// success, publishes a change record (kind 17: the request data; kind 111: a one-GUID MacroPath
// naming the group) after the store's lock is released.
#pragma once

#include "net/client_session.h"

// Data: a MacroPath of count 1 naming the new group's GUID, then the name length N (1 to 256)
// and the name, exactly 24 + 2N bytes. The creator owns the new group and is its only member;
// it comes last in the group list.
void CreateGroup(CMVS5ClientSession& session, const PacketHeader& request);
// Header (size exactly 52): group GUID at 24, flags at 40, owner UID at 44, entry count E at 48;
// data: E items of UID and grant. Replaces owner, flags (bits 0 and 1) and access list at once.
void ChangeGroupAccess(CMVS5ClientSession& session, const PacketHeader& request);
