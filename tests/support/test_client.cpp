/*
 * Speaks the server's packet protocol from the test side. PacketBuilder lays out a 24-byte header
 * of six u32 fields, then an extension and a data part, and any header field can be overridden.
 * TestClient connects over loopback, sends raw bytes and reads whole packets within a time limit,
 * while Packet gives bounds-checked access to the header. ReadWelcome, LoginRequest and Login
 * chain together: read the welcome, answer its challenge with a password response, then read the
 * reply.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "protocol/password_response.h"

namespace testing_support {

PacketBuilder& PacketBuilder::U32(uint32_t v) {
  std::byte b[4];
  platform::StoreU32(b, v);
  return Raw(b, 4);
}

PacketBuilder& PacketBuilder::Raw(const void* data, size_t size) {
  const auto* p = static_cast<const std::byte*>(data);
  extension_.insert(extension_.end(), p, p + size);
  return *this;
}

PacketBuilder& PacketBuilder::Zeros(size_t n) {
  extension_.resize(extension_.size() + n);
  return *this;
}

PacketBuilder& PacketBuilder::Utf16(std::u16string_view text) {
  const size_t at = extension_.size();
  // Two bytes per UTF-16 unit are reserved first, and the cursor then writes into exactly that
  // span.
  extension_.resize(at + text.size() * 2);
  platform::WriteCursor(std::span(extension_).subspan(at)).Utf16(text);
  return *this;
}

Bytes PacketBuilder::Build() const {
  Bytes out(24);
  platform::WriteCursor w(out);
  w.U32(magic_.value_or(0x3553564D));
  w.U32(version_.value_or(256));
  // The header size defaults to 24 plus the extension and the data size to the data part; three
  // U32 calls and no data give 36 and 0.
  w.U32(header_size_.value_or(static_cast<uint32_t>(24 + extension_.size())));
  w.U32(data_size_.value_or(static_cast<uint32_t>(data_.size())));
  w.U32(reserved_.value_or(0));
  w.U32(command_);
  out.insert(out.end(), extension_.begin(), extension_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

uint32_t Packet::U32(size_t offset) const {
  // An out-of-range read returns a marker value instead of failing, so a short header shows up as
  // a mismatch in an expectation.
  if (offset + 4 > header.size()) return 0xDEADBEEF;
  return platform::LoadU32(header.data() + offset);
}

std::u16string Packet::Utf16(size_t offset, size_t units) const {
  std::u16string out;
  // An offset past the header gives an empty string; the cursor sees only the bytes after the
  // offset.
  if (offset > header.size()) return out;
  platform::ReadCursor(header.data() + offset, header.size() - offset).Utf16(units, out);
  return out;
}

TestClient::TestClient(uint16_t port, bool ipv6, int receive_buffer) {
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    length = sizeof a;
  }
  fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // A failed connect closes the socket and leaves fd_ at -1, so the constructor never throws.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) Close();
}

TestClient::~TestClient() { Close(); }

// The moved-from client gets -1, so only one destructor closes the socket.
TestClient::TestClient(TestClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TestClient::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool TestClient::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE; partial sends
    // loop until everything is written.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Bytes> TestClient::ReadBytes(size_t n, std::chrono::milliseconds limit) {
  Bytes out(n);
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or an interruption goes round again, and the deadline check above ends the
    // loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = recv(fd_, out.data() + done, n - done, 0);
    // A result of 0 means the peer closed before n bytes arrived.
    if (r <= 0) return std::nullopt;
    done += static_cast<size_t>(r);
  }
  return out;
}

std::optional<Packet> TestClient::Read(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each stage gets what remains of the overall deadline, but at least 1 ms, so bytes that are
  // already buffered can still be read after the deadline passes mid-packet.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()));
  };
  auto head = ReadBytes(24, left());
  if (!head) return std::nullopt;
  Packet p{};
  platform::ReadCursor c(*head);
  c.U32(p.magic), c.U32(p.version), c.U32(p.header_size), c.U32(p.data_size), c.U32(p.reserved);
  c.U32(p.command);
  p.header = *head;
  if (p.header_size > 24) {
    // Header sizes above 1 MiB are refused rather than allocated.
    if (p.header_size > 1 << 20) return std::nullopt;
    auto rest = ReadBytes(p.header_size - 24, left());
    if (!rest) return std::nullopt;
    p.header.insert(p.header.end(), rest->begin(), rest->end());
  }
  if (p.data_size > 0) {
    auto data = ReadBytes(p.data_size, left());
    if (!data) return std::nullopt;
    p.data = std::move(*data);
  }
  return p;
}

bool TestClient::WaitForEnd(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // True only when the socket turns readable and the read returns 0, meaning the server closed; a
  // pending byte or a timeout gives false.
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return recv(fd_, &byte, 1, 0) == 0;
}

bool TestClient::Silent(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // True when nothing became readable within `limit`; end of file counts as readable, so a closed
  // connection is not silent.
  return poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

std::optional<Welcome> TestClient::ReadWelcome(std::chrono::milliseconds limit) {
  auto p = Read(limit);
  // The welcome's fixed part ends at 64: versions at 24, 28 and 32, a 16-byte challenge at 36, a
  // 64-bit value split over 52 and 56, the text length at 60 and the text after it.
  if (!p || p->command != 2 || p->header_size < 64) return std::nullopt;
  Welcome w{};
  w.major = p->U32(24);
  w.minor = p->U32(28);
  w.build = p->U32(32);
  std::memcpy(w.challenge.data(), p->header.data() + 36, 16);
  w.filetime = p->U32(52) | uint64_t{p->U32(56)} << 32;
  w.text = p->Utf16(64, p->U32(60));
  return w;
}

Bytes LoginRequest(std::u16string_view name, std::u16string_view password,
                   const std::array<uint8_t, 16>& challenge, std::array<uint32_t, 3> version,
                   uint32_t login_type) {
  const Md5Digest response = PasswordResponse(challenge, password);
  // The 64 zero bytes fill a fixed gap in the layout; the name's unit count and the 16-byte
  // response come before the name's text.
  return PacketBuilder(3)
      .U32(version[0])
      .U32(version[1])
      .U32(version[2])
      .U32(0)
      .U32(login_type)
      .Zeros(64)
      .U32(static_cast<uint32_t>(name.size()))
      .Raw(response.data(), response.size())
      .Utf16(name)
      .Build();
}

std::optional<Packet> TestClient::Login(std::u16string_view name, std::u16string_view password,
                                        std::array<uint32_t, 3> version) {
  auto welcome = ReadWelcome();
  if (!welcome) return std::nullopt;
  if (!Send(LoginRequest(name, password, welcome->challenge, version))) return std::nullopt;
  return Read();
}

TestClient LoggedIn(uint16_t port, std::u16string_view name) {
  TestClient client(port);
  // Admin logs in with OwnerCode and any other name with pw. A failed login is only a non-fatal
  // expectation, so the client is returned either way.
  auto reply = client.Login(name, name == u"Admin" ? u"OwnerCode" : u"pw");
  EXPECT_TRUE(reply && reply->command == 4) << "login failed";
  return client;
}

}  // namespace testing_support
