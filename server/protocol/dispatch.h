// The DispatchTable: the commands a logged-in session may send, searched front to back for the
// first row with the request's command code. Echo (1) is answered before the table is searched;
// login (3) is not in it, so a second login gets "Invalid or unsupported command".
#pragma once

#include <cstdint>
#include <span>

#include "net/client_session.h"

// Every handler queues exactly one reply (SendPacket or SendStatus) with next state
// StateLoggedIn, and holds none of the shared locks when it returns.
using CommandHandler = void (*)(CMVS5ClientSession& session, const PacketHeader& request);

struct DispatchRow {
  uint32_t command;
  CommandHandler handler;
  uint8_t admin_only;
};

std::span<const DispatchRow> DispatchTable();
