/*
 * Takes the lock pair shared by store-changing commands, publish order first and then the store.
 * Also formats GUIDs for status text and publishes the request's payload as the change record.
 */
#include "commands/editing.h"

#include "host/settings.h"
#include "net/server.h"
#include "platform/text.h"

ChangeLocks::ChangeLocks(CMVS5ClientSession& session)
    : order(session.server.publish_order_lock, platform::LockMode::Exclusive),
      store(session.server.settings.data.Lock(), platform::LockMode::Exclusive) {}

std::u16string GuidText(const platform::Guid& guid) {
  return platform::ToUtf16(platform::GuidToString(guid));
}

void PublishRequest(CMVS5ClientSession& session, const platform::Guid& key, uint32_t kind) {
  SharedPayload& record = *session.request_payload();
  record.key = key;
  record.kind = kind;
  session.server.PublishChange(session, record);
}
