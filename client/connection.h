// A blocking TCP connection that moves whole packets, each wait bounded by a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/result.h"
#include "protocol/packet.h"

namespace client {

// One packet as received: the header fields, the whole header (its 24 bytes and the command's
// extension) and the data part.
struct Packet {
  PacketHeader header;
  std::vector<std::byte> head;
  std::vector<std::byte> data;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves `host` (a name, an IPv4 or an IPv6 address) and connects to the first address that
  // answers within `limit`.
  static Result<Connection> Open(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds limit);

  // Sends all of `bytes` within the limit.
  Result<Done> Send(std::span<const std::byte> bytes);
  // The next packet; a Connection error when the stream ends or the limit runs out first, a
  // Protocol error when its header is not a well-formed packet header.
  Result<Packet> Receive();
  // True when at least one byte can be read (or the stream ended) within `limit`.
  bool Readable(std::chrono::milliseconds limit) const;

  void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }
  std::chrono::milliseconds limit() const { return limit_; }
  int fd() const { return fd_; }

 private:
  explicit Connection(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  Result<Done> ReadExactly(std::byte* out, size_t size);

  int fd_ = -1;
  std::chrono::milliseconds limit_{10000};
};

}  // namespace client
