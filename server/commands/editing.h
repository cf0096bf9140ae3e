// What the commands that change the store share.
#pragma once

#include <cstdint>
#include <string>

#include "net/client_session.h"
#include "platform/guid.h"
#include "platform/rwlock.h"

// The locks of a command that changes the store and publishes the change, taken in this order.
// `order`, the server's publish order lock, is held until the handler returns, after its record
// is in the change list, so that revisions follow the order in which changes were made. `store`,
// the store's lock taken exclusively, covers the tests and the change as one step; the handler
// releases it before it publishes.
struct ChangeLocks {
  explicit ChangeLocks(CMVS5ClientSession& session);
  platform::ScopedLock order;
  platform::ScopedLock store;
};

// The GUID in braced registry form, for status texts.
std::u16string GuidText(const platform::Guid& guid);

// Makes the request's data part the change record of a successful command (key and kind set
// here) and publishes it; the session keeps its own reference as usual.
// REQUIRES: the request has a data part; of the shared locks only the publish order lock held.
void PublishRequest(CMVS5ClientSession& session, const platform::Guid& key, uint32_t kind);
