// HandleLogin: the challenge-response login of a session in StateAwaitingLogin. Every request
// before login comes here (echo excepted); anything but a login is answered "You must login
// first.". On success the login state is recorded and the login reply queued (StateLoggedIn);
// the failures keep the session waiting for a login or close it, as the status says.
#pragma once

#include "net/client_session.h"

void HandleLogin(CMVS5ClientSession& session, const PacketHeader& request);
