// What the commands that change the store share.
#pragma once

#include <cstdint>
#include <string>

#include "net/client_session.h"
#include "platform/guid.h"

// The GUID in braced registry form, for status texts.
std::u16string GuidText(const platform::Guid& guid);

// Makes the request's data part the change record of a successful command (key and kind set
// here) and publishes it; the session keeps its own reference as usual.
// REQUIRES: the request has a data part; none of the shared locks held.
void PublishRequest(CMVS5ClientSession& session, const platform::Guid& key, uint32_t kind);
