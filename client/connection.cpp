/*
 * Opens a TCP connection and moves whole packets over a non-blocking socket, with every wait done
 * by poll against a deadline. Open resolves the host and passes each address in turn to ConnectOne
 * until one connects; all attempts share one deadline taken before resolving. Send and ReadExactly
 * each take a fresh deadline from the connection's limit when they start. Receive reads the fixed
 * header, checks it, then reads the rest of the header and the data part whose sizes it gives. A
 * move hands the descriptor over and sets the source to -1, so only one object closes it.
 */
#include "client/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, so poll only tests readiness and returns at once; a negative
// timeout would make it wait with no end.
int Millis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until the deadline; false when the time ran out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, Millis(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    // An interrupted poll is retried with the time that is now left; any other poll error returns
    // false, as a timeout does.
    if (errno != EINTR) return false;
  }
}

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Connects a non-blocking socket to one resolved address within the deadline; -1 on failure,
// with the cause in `why`.
int ConnectOne(const addrinfo& a, Clock::time_point deadline, std::string& why) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait for it can be bounded
  // by poll.
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    why = ErrnoText("socket", errno);
    return -1;
  }
  if (connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
    why = ErrnoText("connect", errno);
    close(fd);
    return -1;
  }
  // The socket becomes writable once the attempt has finished, whether it succeeded or failed;
  // SO_ERROR below tells which.
  if (!WaitFor(fd, POLLOUT, deadline)) {
    why = "connect: no answer in time";
    close(fd);
    return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    why = ErrnoText("connect", error);
    close(fd);
    return -1;
  }
  // Requests are small and each waits for its reply: no reason to delay them.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), limit_(other.limit_) {
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    limit_ = other.limit_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Connection> Connection::Open(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it drops loopback addresses on a machine whose only network is loopback.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    return Error::Connection("cannot resolve " + host + ": " + gai_strerror(resolved));
  }
  // Only the last address's failure is kept in `why`; this first text is reported only when
  // resolution gave no entries at all.
  std::string why = "no address for " + host;
  int fd = -1;
  // The loop stops at the first descriptor that connects. A slow address can use up the deadline
  // left for the ones after it.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ConnectOne(*a, deadline, why);
  }
  freeaddrinfo(found);
  if (fd < 0) return Error::Connection(host + " port " + std::to_string(port) + ": " + why);
  return Connection(fd, limit);
}

Result<Done> Connection::Send(std::span<const std::byte> bytes) {
  const auto deadline = Clock::now() + limit_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) return Error::Connection("send: timed out");
    } else {
      return Error::Connection(ErrnoText("send", errno));
    }
  }
  return Done{};
}

Result<Done> Connection::ReadExactly(std::byte* out, size_t size) {
  const auto deadline = Clock::now() + limit_;
  while (size > 0) {
    const ssize_t n = recv(fd_, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      // recv returning 0 means the server shut the stream down in order.
      return Error::Connection("the server closed the connection");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd_, POLLIN, deadline)) return Error::Connection("no reply in time");
    } else {
      return Error::Connection(ErrnoText("receive", errno));
    }
  }
  return Done{};
}

Result<Packet> Connection::Receive() {
  Packet packet;
  packet.head.resize(kHeaderSize);
  if (auto read = ReadExactly(packet.head.data(), kHeaderSize); !read) return read.error();
  packet.header = PacketHeader::Read(packet.head.data());
  const PacketHeader& h = packet.header;
  if (h.magic != kPacketMagic || h.version != kPacketVersion || h.header_size < kHeaderSize ||
      h.header_size > kMaxHeaderSize) {
    return Error::Protocol("malformed packet header");
  }
  packet.head.resize(h.header_size);
  packet.data.resize(h.data_size);
  // Each ReadExactly takes its own deadline, so one packet may take up to three limits in all.
  if (auto read = ReadExactly(packet.head.data() + kHeaderSize, h.header_size - kHeaderSize);
      !read) {
    return read.error();
  }
  if (auto read = ReadExactly(packet.data.data(), h.data_size); !read) return read.error();
  return packet;
}

// Any poll readiness counts, including the end of the stream, which the next read then reports.
bool Connection::Readable(std::chrono::milliseconds limit) const {
  return WaitFor(fd_, POLLIN, Clock::now() + limit);
}

}  // namespace client
