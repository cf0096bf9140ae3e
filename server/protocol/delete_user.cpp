// DeleteUser (command 104) and KillSession (command 105): both end sessions by a kill request.
#include "commands/snapshot_cache.h"
#include "host/settings.h"
#include "net/server.h"
#include "protocol/administration.h"
#include "store/data.h"

namespace {

constexpr uint32_t kRequestSize = 28;

// Whether deleting the account leaves the group to nobody: a closed group that names no other
// user, and that the account owned or was named in.
bool OrphanedBy(const CMVS5MacroGroup& group, uint32_t uid) {
  if (group.flags() & GroupOpen) return false;
  bool named = group.owner_uid() == uid;
  for (const uint32_t entry : group.access_list()) {
    if ((entry & AccessEntryUidMask) != uid) return false;
    named = true;
  }
  return named;
}

// Asks every logged-in session that `matches` to end at its next wake-up, without a reply.
// Returns how many it asked.
template <class Match>
int KillSessions(CMVServer5& server, Match matches) {
  platform::ScopedLock guard(server.session_list_lock, platform::LockMode::Shared);
  int killed = 0;
  for (const auto& s : server.active_sessions) {
    if (s->protocol_state != StateLoggedIn || !matches(*s)) continue;
    s->flags.fetch_or(kKillRequest);
    s->event().Set();
    ++killed;
  }
  return killed;
}

}  // namespace

void DeleteUser(CMVS5ClientSession& session, const PacketHeader& request) {
  if (request.header_size != kRequestSize) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateLoggedIn);
    return;
  }
  const uint32_t uid = platform::LoadU32(session.request_bytes().data() + 24);
  if (uid == session.user_uid) {
    session.SendStatus(StatusConflict, u"Cannot delete current user", StateLoggedIn);
    return;
  }
  CMVS5Data& data = session.server.settings.data;
  platform::ScopedLock guard(data.Lock(), platform::LockMode::Exclusive);
  if (!data.RemoveUser(uid)) {
    guard.Release();
    session.SendStatus(StatusConflict, u"User with specified UID not found", StateLoggedIn);
    return;
  }
  data.MarkDirty();
  std::vector<std::unique_ptr<CMVS5MacroGroup>> removed;
  auto& groups = data.groups();
  for (size_t i = groups.size(); i-- > 0;) {
    if (!OrphanedBy(*groups[i], uid)) continue;
    PayloadOwner& cache = session.server.snapshot_cache;
    platform::ScopedLock cache_guard(cache.lock, platform::LockMode::Exclusive);
    ForgetSnapshots(cache, groups[i]->guid());  // a later group with this GUID starts afresh
    removed.push_back(data.RemoveGroup(i));
  }
  guard.Release();
  removed.clear();  // the trees are freed outside the lock

  KillSessions(session.server, [uid](const CMVS5ClientSession& s) { return s.user_uid == uid; });
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}

void KillSession(CMVS5ClientSession& session, const PacketHeader& request) {
  if (request.header_size != kRequestSize) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateLoggedIn);
    return;
  }
  const uint32_t number = platform::LoadU32(session.request_bytes().data() + 24);
  if (number == session.session_number) {
    session.SendStatus(StatusConflict, u"Cannot kill current session", StateLoggedIn);
    return;
  }
  const int killed = KillSessions(session.server, [number](const CMVS5ClientSession& s) {
    return s.session_number == number;  // numbers are unique within a run
  });
  if (killed == 0) {
    session.SendStatus(StatusConflict, u"Session with specified UID not found", StateLoggedIn);
    return;
  }
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
