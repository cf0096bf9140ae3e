#include "commands/editing.h"

#include "net/server.h"
#include "platform/text.h"

std::u16string GuidText(const platform::Guid& guid) {
  return platform::ToUtf16(platform::GuidToString(guid));
}

void PublishRequest(CMVS5ClientSession& session, const platform::Guid& key, uint32_t kind) {
  SharedPayload& record = *session.request_payload();
  record.key = key;
  record.kind = kind;
  session.server.PublishChange(session, record);
}
