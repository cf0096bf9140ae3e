// SetUser (commands 102, add an account, and 103, update one).
#include "host/settings.h"
#include "net/server.h"
#include "protocol/administration.h"
#include "store/data.h"

namespace {

constexpr uint32_t kRecordOffset = 24;

}  // namespace

void SetUser(CMVS5ClientSession& session, const PacketHeader& request) {
  const std::span<const std::byte> bytes = session.request_bytes();
  platform::ReadCursor cursor(bytes.subspan(std::min<size_t>(kRecordOffset, bytes.size())));
  uint32_t uid = 0, flags = 0, seed = 0, name_units = 0, password_units = 0;
  const bool fields = cursor.U32(uid) && cursor.U32(flags) && cursor.U32(seed) &&
                      cursor.U32(name_units) && cursor.U32(password_units);
  if (!fields || cursor.remaining() != 2 * (uint64_t{name_units} + password_units)) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateLoggedIn);
    return;
  }
  if (name_units == 0 || password_units == 0) {
    session.SendStatus(StatusConflict, u"Username and password cannot be empty", StateLoggedIn);
    return;
  }
  // Names and passwords are stored as sent, whatever units they hold.
  std::u16string name, password;
  cursor.Utf16(name_units, name);
  cursor.Utf16(password_units, password);
  ScramblePassword(seed, password);

  const bool update = request.command == CommandUpdateUser;
  CMVS5Data& data = session.server.settings.data;
  platform::ScopedLock guard(data.Lock(), platform::LockMode::Exclusive);
  UserAccount* target = nullptr;
  for (UserAccount& account : data.users()) {
    if (update && account.uid == uid) {
      target = &account;  // an account may keep its own name
    } else if (account.name == name) {
      guard.Release();
      session.SendStatus(StatusConflict, u"User already exists", StateLoggedIn);
      return;
    }
  }
  if (update && target == nullptr) {
    guard.Release();
    session.SendStatus(StatusConflict, u"User UID not found", StateLoggedIn);
    return;
  }
  if (!update) {
    data.AddUser(UserAccount{});  // the next UID; filled in below under the same lock
    target = &data.users().back();
  }
  target->name = std::move(name);
  target->password = std::move(password);
  target->flags = flags & (UserAdmin | UserNoGroupCreate);
  // An administrator cannot take his own rights away from the session he works in.
  if (update && target->uid == session.user_uid) target->flags |= UserAdmin;
  if (target->flags & UserAdmin) target->flags &= ~UserNoGroupCreate;
  data.MarkDirty();
  guard.Release();
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
