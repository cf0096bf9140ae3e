// LockMacro (command 9): lock or unlock a node, alone or with its whole subtree.
#include "commands/macro_editing.h"
#include "commands/resolve_path.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

namespace {

constexpr uint32_t kLockFlagsOffset = 24;
constexpr uint32_t kPathOffset = 28;
constexpr uint32_t kLockBit = 1;
constexpr uint32_t kSubtreeBit = 2;

}  // namespace

void LockMacro(CMVS5ClientSession& session, const PacketHeader& request) {
  const std::span<const std::byte> bytes = session.request_bytes();
  // The header must hold the flags, a count of at least 1 and exactly that many GUIDs.
  const uint32_t count =
      request.header_size > kPathOffset + 4 ? platform::LoadU32(&bytes[kPathOffset]) : 0;
  if (request.header_size <= kPathOffset + 4 ||
      request.header_size != kPathOffset + 4 + 16 * uint64_t{count}) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateLoggedIn);
    return;
  }
  const uint32_t flags = platform::LoadU32(&bytes[kLockFlagsOffset]);
  const MacroPath path{count, bytes.subspan(kPathOffset + 4)};

  CMVS5Data& data = session.server.settings.data;
  platform::ScopedLock guard(data.Lock(), platform::LockMode::Exclusive);
  CMVS5Macro* node = ResolveWritablePath(session, path);
  if (node == nullptr) return;
  const bool subtree = flags & kSubtreeBit;
  if (flags & kLockBit) {
    if (!node->Lock(&session, subtree)) {
      guard.Release();
      session.SendStatus(StatusLocked,
                         u"Cannot lock specified macro now. It is already locked by another client",
                         StateLoggedIn);
      return;
    }
    // Tells the session's destruction that it has locks to release.
    session.flags.fetch_or(kHasLocked);
  } else {
    node->Unlock(&session, subtree);
  }
  guard.Release();
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
