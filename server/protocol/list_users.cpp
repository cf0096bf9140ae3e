// ListUsers (command 100).
#include "host/settings.h"
#include "net/server.h"
#include "protocol/administration.h"
#include "store/data.h"

namespace {

constexpr uint32_t kReplySize = 36;
constexpr uint32_t kSessionEntrySize = 36;

// Copied under the session list lock so that it can be written out later without that lock. On the
// wire each entry is 36 bytes: number 4, address 16, version 12, UID 4.
struct SessionEntry {
  uint32_t number;
  in6_addr address;
  std::array<uint32_t, 3> version;
  uint32_t uid;
};

}  // namespace

void ListUsers(CMVS5ClientSession& session, const PacketHeader&) {
  // The logged-in sessions are noted first, so that the reply can be sized and written in one
  // go under the store's lock; the two locks are never held together.
  std::vector<SessionEntry> entries;
  {
    CMVServer5& server = session.server;
    platform::ScopedLock guard(server.session_list_lock, platform::LockMode::Shared);
    for (const auto& s : server.active_sessions) {
      if (s->protocol_state != StateLoggedIn) continue;
      entries.push_back({s->session_number, s->client_address, s->client_version, s->user_uid});
    }
  }

  CMVS5Data& data = session.server.settings.data;
  platform::ScopedLock guard(data.Lock(), platform::LockMode::Shared);
  // The data size is the user section without its header, plus 36 bytes per noted session. For
  // example, three sessions add 108 bytes.
  const uint64_t size = data.UserSectionSize() - UserSectionHeaderSize +
                        uint64_t{kSessionEntrySize} * entries.size();
  if (size > UINT32_MAX) throw std::bad_alloc();  // a data size is 32 bits
  PayloadRef payload;
  std::span<std::byte> bytes;
  // When there are no accounts and no sessions the size is 0. No payload is made, the cursor gets
  // an empty span, and the reply goes out with no data part.
  if (size != 0) {
    payload = PayloadRef(SharedPayload::Create());
    payload->Resize(static_cast<uint32_t>(size));
    bytes = payload->data();
  }
  platform::WriteCursor out(bytes);
  for (const UserAccount& account : data.users()) WriteUserRecord(account, out);
  const auto accounts = static_cast<uint32_t>(data.users().size());
  // The account records are already written, so the lock can go. The session entries come from the
  // local copy.
  guard.Release();
  for (const SessionEntry& e : entries) {
    out.U32(e.number);
    out.Bytes(e.address.s6_addr, sizeof e.address.s6_addr);
    for (uint32_t word : e.version) out.U32(word);
    out.U32(e.uid);
  }

  platform::WriteCursor header(session.send_buffer());
  PacketHeader::Write(header, kReplySize, static_cast<uint32_t>(size), CommandUserList);
  header.U32(2);
  header.U32(accounts);
  header.U32(static_cast<uint32_t>(entries.size()));
  // The session takes over the payload reference, so the bytes outlive this call until the reply
  // has been sent.
  if (payload) session.SetSentPayload(std::move(payload));
  session.SendPacket(StateLoggedIn, true, bytes);
}
