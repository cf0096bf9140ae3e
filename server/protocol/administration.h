// The administration commands: list accounts and sessions (100), add or update an account (102,
// 103), delete an account (104), end another session (105), restart the service (106). The
// dispatcher lets only administrators reach them. Each answers with exactly one reply, leaves
// the session logged in and writes no log line; a refused command changes nothing.
#pragma once

#include "net/client_session.h"

// Reply 101: header size 36, the constant 2 at 24, U at 28, S at 32; data: U UserRecords (fresh
// seeds), then S 36-byte entries for the logged-in sessions (number, IPv6 address, client
// version, UID), in list order. No data part when both are empty.
void ListUsers(CMVS5ClientSession& session, const PacketHeader& request);
// Header extension: one UserRecord (UID ignored by 102, flags, seed, n, p, name, scrambled
// password); header size exactly 44 + 2(n + p).
void SetUser(CMVS5ClientSession& session, const PacketHeader& request);
// Header size exactly 28, the UID at 24.
void DeleteUser(CMVS5ClientSession& session, const PacketHeader& request);
// Header size exactly 28, the session number at 24.
void KillSession(CMVS5ClientSession& session, const PacketHeader& request);
// No fields. In service mode starts a copy of the server's executable with -restart.
void RestartService(CMVS5ClientSession& session, const PacketHeader& request);
