// The read side of the group commands: list the visible groups (5), fetch a group's tree (7),
// read a group's access settings (109). All three hold the store's lock shared and change
// nothing; each queues exactly one reply.
#pragma once

#include "net/client_session.h"

void ListGroups(CMVS5ClientSession& session, const PacketHeader& request);
void FetchGroup(CMVS5ClientSession& session, const PacketHeader& request);
void ReadGroupAccess(CMVS5ClientSession& session, const PacketHeader& request);
