/*
 * Checks a login request one step at a time, and each failure queues a status that either keeps
 * the session awaiting a login or closes it. Every field is read from the header extension at a
 * fixed offset, and only after the header size shows the field is there. The response is compared
 * with a digest computed from the session's challenge and the stored password, under the store's
 * shared lock. Only after the password matches is the client version checked. The login is then
 * recorded, logged and answered with the login reply.
 */
#include "protocol/login.h"

#include <array>
#include <cstring>

#include "host/settings.h"
#include "net/client_session.h"
#include "net/server.h"
#include "platform/text.h"
#include "protocol/password_response.h"
#include "store/data.h"

namespace {

constexpr uint32_t kLoginTypeOffset = 40;
constexpr uint32_t kNameLengthOffset = 108;
constexpr uint32_t kResponseOffset = 112;
constexpr uint32_t kFixedLoginSize = 128;
constexpr uint32_t kMaxNameUnits = 256;
constexpr uint32_t kLoginTypePassword = 1;
constexpr std::array<uint32_t, 3> kMinimumClientVersion = {5, 0, 68};

constexpr std::u16string_view kTooSmall = u"Login packet is too small";

}  // namespace

void HandleLogin(CMVS5ClientSession& session, const PacketHeader& request) {
  if (request.command != CommandLogin) {
    session.SendStatus(StatusNotLoggedIn, u"You must login first.", StateAwaitingLogin);
    return;
  }
  // Only the header extension is read, and only as far as the header size says it reaches.
  const std::span<const std::byte> bytes = session.request_bytes();
  // The type word at offset 40 is checked before the full 128 fixed bytes are required. So a short
  // login of another type gets status 3, not the size error.
  if (request.header_size < kNameLengthOffset) {
    session.SendStatus(StatusMalformed, kTooSmall, StateClosing);
    return;
  }
  if (platform::LoadU32(&bytes[kLoginTypeOffset]) != kLoginTypePassword) {
    session.SendStatus(StatusBadLoginType, u"Invalid login type. Supported login types are: <password>.",
               StateAwaitingLogin);
    return;
  }
  if (request.header_size < kFixedLoginSize) {
    session.SendStatus(StatusMalformed, kTooSmall, StateClosing);
    return;
  }
  const uint32_t units = platform::LoadU32(&bytes[kNameLengthOffset]);
  if (units > kMaxNameUnits) {
    session.SendStatus(StatusMalformed, u"User name is too long.", StateClosing);
    return;
  }
  // The name follows the 128 fixed bytes, so a 5-unit name needs a header size of exactly 138.
  if (request.header_size != kFixedLoginSize + 2 * uint64_t{units}) {
    session.SendStatus(StatusMalformed, u"Invalid packet header size", StateClosing);
    return;
  }
  std::u16string name;
  platform::ReadCursor(bytes.subspan(kFixedLoginSize)).Utf16(units, name);

  bool matched = false;
  {
    CMVS5Data& data = session.server.settings.data;
    platform::ScopedLock guard(data.Lock(), platform::LockMode::Shared);
    const UserAccount* account = data.FindUserByName(name);
    if (account != nullptr) {
      const Md5Digest expected = PasswordResponse(session.challenge(), account->password);
      // An unknown name and a wrong response both fall through to the same status below. The
      // user's flags and UID are stored only on a match.
      matched = std::memcmp(expected.data(), &bytes[kResponseOffset], expected.size()) == 0;
      if (matched) {
        session.user_flags = account->flags;
        session.user_uid = account->uid;
      }
    }
  }
  if (!matched) {
    session.SendStatus(StatusBadLogin, u"Invalid username and password combination", StateClosing);
    return;
  }
  std::array<uint32_t, 3> version;
  for (size_t i = 0; i < version.size(); ++i) version[i] = platform::LoadU32(&bytes[24 + 4 * i]);
  // std::array compares word by word in order. So 5.1.0 passes, and 5.0.67 fails on its third
  // word.
  if (version < kMinimumClientVersion) {  // the first word that differs decides
    session.SendStatus(StatusClientTooOld,
               u"Invalid client version, minimum allowed client version is 5.0.68", StateClosing);
    return;
  }

  session.client_version = version;
  session.user_name = std::move(name);
  session.WriteLog("* %s logged in%s", platform::ToUtf8(session.user_name).c_str(),
                   (session.user_flags & UserAdmin) ? " (admin)" : "");

  platform::WriteCursor out(session.send_buffer());
  // The fixed part is 24 header bytes, 4 flags, 68 zeros, then units, UID and session number at 4
  // bytes each, and a 16-byte address, which adds up to 124. The UTF-16 name follows.
  PacketHeader::Write(out, 124 + 2 * units, 0, CommandLoginReply);
  // Only the admin and no-group-create bits pass through from the account, and bit 8 is always
  // set.
  out.U32((session.user_flags & (UserAdmin | UserNoGroupCreate)) | 8);
  out.Zeros(4 + 64);
  out.U32(units);
  out.U32(session.user_uid);
  out.U32(session.session_number);
  out.Bytes(session.client_address.s6_addr, sizeof session.client_address.s6_addr);
  out.Utf16(session.user_name);
  session.SendPacket(StateLoggedIn, true);
}
