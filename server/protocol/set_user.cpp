// SetUser (commands 102, add an account, and 103, update one).
#include "host/settings.h"
#include "net/server.h"
#include "protocol/administration.h"
#include "store/data.h"

namespace {

constexpr uint32_t kRecordOffset = 24;

}  // namespace

void SetUser(CMVS5ClientSession& session, const PacketHeader& request) {
  // The request's header holds one UserRecord and nothing else. Names and passwords are
  // stored as sent, whatever units they hold.
  platform::ReadCursor cursor(session.request_bytes().subspan(kRecordOffset));
  UserAccount sent;
  if (!ReadUserRecord(cursor, sent) || cursor.remaining() != 0) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateLoggedIn);
    return;
  }
  if (sent.name.empty() || sent.password.empty()) {
    session.SendStatus(StatusConflict, u"Username and password cannot be empty", StateLoggedIn);
    return;
  }

  const bool update = request.command == CommandUpdateUser;
  CMVS5Data& data = session.server.settings.data;
  platform::ScopedLock guard(data.Lock(), platform::LockMode::Exclusive);
  UserAccount* target = nullptr;
  for (UserAccount& account : data.users()) {
    if (update && account.uid == sent.uid) {
      target = &account;  // an account may keep its own name
    } else if (account.name == sent.name) {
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
  target->name = std::move(sent.name);
  target->password = std::move(sent.password);
  target->flags = sent.flags & (UserAdmin | UserNoGroupCreate);
  // An administrator cannot take his own rights away from the session he works in.
  if (update && target->uid == session.user_uid) target->flags |= UserAdmin;
  if (target->flags & UserAdmin) target->flags &= ~UserNoGroupCreate;
  data.MarkDirty();
  guard.Release();
  session.SendStatus(StatusSuccess, u"", StateLoggedIn);
}
