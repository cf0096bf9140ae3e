// AddMacro (command 10): insert a new macro with its whole subtree under a parent.
#include "commands/editing.h"
#include "commands/macro_editing.h"
#include "commands/resolve_path.h"
#include "host/settings.h"
#include "net/server.h"
#include "store/data.h"

void AddMacro(CMVS5ClientSession& session, const PacketHeader&) {
  const std::span<const std::byte> request = session.request_data();
  platform::ReadCursor cursor(request);
  uint32_t count = 0;
  // Room for the path, the position index and one record header.
  if (!platform::ReadCursor(cursor).U32(count) ||
      request.size() < 16 * (uint64_t{count} + 2)) {
    session.SendStatus(StatusMalformed, u"Invalid macro data size", StateLoggedIn);
    return;
  }
  MacroPath path;
  uint32_t index = 0;
  ReadMacroPath(cursor, path);
  cursor.U32(index);

  // The record is read before the store's lock is taken, so that a large subtree is not parsed
  // while every other session waits; its failures are still reported after those of the path.
  uint32_t failure = 0;
  std::unique_ptr<CMVS5Macro> macro = ReadMacroRecord(cursor, failure);
  const platform::Guid stopped_at =
      macro == nullptr && cursor.remaining() >= 16 ? LoadGuid(cursor.position()) : platform::Guid{};

  CMVS5Data& data = session.server.settings.data;
  ChangeLocks locks(session);
  CMVS5Macro* parent = ResolveWritablePath(session, path);
  if (parent == nullptr) return;
  if ((macro == nullptr && failure == RecordTruncated) ||
      (macro != nullptr && cursor.remaining() != 0)) {
    locks.store.Release();
    session.SendStatus(StatusMalformed, u"Invalid macro data size", StateLoggedIn);
    return;
  }
  if (macro == nullptr) {  // RecordDuplicateGuid or RecordEmptyData: the code is the status
    locks.store.Release();
    session.SendStatus(failure, u"Error adding new macro " + GuidText(stopped_at),
                       StateLoggedIn);
    return;
  }
  const platform::Guid key = macro->guid();
  if (parent->FindChild(key) != nullptr) {
    locks.store.Release();
    session.SendStatus(StatusMalformed, u"Macro with this GUID already exists: " + GuidText(key),
                       StateLoggedIn);
    return;
  }
  parent->InsertChild(std::move(macro), static_cast<int32_t>(index));
  parent->TouchGroup();
  data.MarkDirty();
  locks.store.Release();

  PublishRequest(session, key, CommandAddMacro);
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
