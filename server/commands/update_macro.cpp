// UpdateMacro (command 15): replace the data of a node and of the descendants its record names.
#include "commands/editing.h"
#include "commands/macro_editing.h"
#include "commands/resolve_path.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

namespace {

constexpr uint32_t kChildCountOffset = 20;

// The record part of an update request's data (after its path). REQUIRES: a valid request.
platform::ReadCursor RecordOf(std::span<const std::byte> request, MacroPath& path) {
  platform::ReadCursor cursor(request);
  ReadMacroPath(cursor, path);
  return cursor;
}

uint32_t ChildCount(const platform::ReadCursor& record) {
  return platform::LoadU32(record.position() + kChildCountOffset);
}

// Whether the newer update sets again the data of every node the older one set: each child
// record of the older names, by its GUIDs from the top, a node the newer names too. Only then
// may a client that has not fetched the older be offered the newer alone.
class Coverage {
 public:
  explicit Coverage(platform::ReadCursor newer) : newer_(newer) {}

  bool Covers(platform::ReadCursor older) {
    if (ChildCount(older) == 0) return true;  // the top node's data is always sent again
    if (ChildCount(newer_) == 0) return false;
    if (!read_) {
      // The newer record as a tree of its GUIDs; applying the older to it in check mode then
      // succeeds exactly when every node the older names is there. A newer record naming one
      // child twice cannot be read this way and covers nothing.
      read_ = true;
      uint32_t failure = 0;
      platform::ReadCursor cursor = newer_;
      readable_ = ReadMacroRecord(cursor, failure, tree_);
    }
    return readable_ && tree_.ApplyRecord(older, true);
  }

 private:
  platform::ReadCursor newer_;
  bool read_ = false;
  bool readable_ = false;
  CMVS5Macro tree_;
};

// Takes earlier update records of the same node out of the change list when the new one
// supersedes them, so that a session that has not fetched them gets only the newest. A move
// can make the same path name another macro, so the search stops at the newest move.
void WithdrawSuperseded(ChangeList& changes, const SharedPayload& update) {
  MacroPath path;
  Coverage coverage(RecordOf(update.data(), path));
  platform::ScopedLock guard(changes.lock(), platform::LockMode::Exclusive);
  auto& records = changes.records();
  for (size_t i = records.size(); i-- > 0;) {
    const SharedPayload& record = *records[i];
    if (record.kind == CommandMoveMacro) break;
    if (record.kind != CommandUpdateMacro || record.key != update.key) continue;
    MacroPath other;
    const platform::ReadCursor older = RecordOf(record.data(), other);
    if (!SamePath(path, other) || !coverage.Covers(older)) continue;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace

void UpdateMacro(CMVS5ClientSession& session, const PacketHeader&) {
  const std::span<const std::byte> request = session.request_data();
  platform::ReadCursor cursor(request);
  uint32_t count = 0;
  // Room for the path and one record header.
  if (!platform::ReadCursor(cursor).U32(count) ||
      request.size() < 28 + 16 * uint64_t{count}) {
    session.SendStatus(StatusMalformed, u"Invalid macro data size", StateLoggedIn);
    return;
  }
  MacroPath path;
  ReadMacroPath(cursor, path);

  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  CMVS5Macro* node = ResolveWritablePath(session, path);
  if (node == nullptr) return;
  platform::ReadCursor check = cursor;
  if (!node->ApplyRecord(check, true)) {
    locks.store.Release();
    session.SendStatus(StatusMalformed,
                       u"Invalid update data - either packet data size of macro data",
                       StateLoggedIn);
    return;
  }
  if (!node->CanLock(&session, ChildCount(cursor) != 0)) {
    locks.store.Release();
    session.SendStatus(StatusLocked, u"Target macro is locked by another client", StateLoggedIn);
    return;
  }
  node->ApplyRecord(cursor, false);
  const platform::Guid key = node->guid();
  node->TouchGroup();
  data.MarkDirty();
  locks.store.Release();

  SharedPayload& record = *session.request_payload();
  record.key = key;
  WithdrawSuperseded(session.server.change_list, record);
  PublishRequest(session, key, CommandUpdateMacro);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
