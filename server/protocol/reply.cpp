// The replies a session queues: SendPacket, SendStatus, and the shutdown of the sending side.
#include <cerrno>

#include "net/client_session.h"
#include "protocol/session_error.h"

// Sends the header a handler has already written into send_buffer_. It throws if a send is still
// pending or if that header's size lies outside 24..1024. It also records the next protocol state.
void CMVS5ClientSession::SendPacket(uint32_t next_state, bool rearm,
                                    std::span<const std::byte> data) {
  if (send_remaining_ != 0) {
    throw MessageText{"! Attempting to send more data while send operation is in progress"};
  }
  const PacketHeader header = PacketHeader::Read(send_buffer_.data());
  if (header.header_size < kHeaderSize || header.header_size > kMaxHeaderSize) {
    throw MessageText{"! Invalid packet header size"};
  }
  send_cursor_ = send_buffer_.data();
  send_remaining_ = header.header_size;
  send_done_ = 0;
  protocol_state = next_state;
  queued_data_ = {};
  // Data goes out only when both the header's data_size and the span are non-zero. A longer span
  // is cut down to data_size.
  if (header.data_size != 0 && !data.empty()) {
    if (data.size() < header.data_size) throw SystemFailure{EINVAL};  // a handler's fault
    // Data written right behind the header goes out in the same send. Otherwise only a view is
    // kept, so the caller must keep those bytes alive, as FetchChange and ListUsers do with
    // SetSentPayload.
    if (data.data() == send_buffer_.data() + header.header_size) {
      send_remaining_ += header.data_size;  // written right behind the header: one send
    } else {
      queued_data_ = data.first(header.data_size);
    }
  }
  if (rearm) ExpectHeader();
}

void CMVS5ClientSession::SendStatus(uint32_t status, std::u16string_view text,
                                    uint32_t next_state) {
  const auto units = static_cast<uint32_t>(text.size());
  platform::WriteCursor out(send_buffer_);
  PacketHeader::Write(out, 32 + 2 * units, 0, CommandStatus);
  out.U32(status);
  out.U32(units);
  out.Utf16(text);
  // A status that closes the session does not re-arm the receive.
  SendPacket(next_state, next_state != StateClosing);
}

void CMVS5ClientSession::ShutdownSend() {
  // Once the send side is shut down, later calls return at once.
  if (flags.load() & kSendShutDown) return;
  WriteLog("! shutting down");
  if (!socket_.ShutdownSend()) throw SystemFailure{errno};
  flags.fetch_or(kSendShutDown);
}

// Re-arms the receive for a fresh 24-byte header.
void CMVS5ClientSession::ExpectHeader() {
  receive_cursor_ = receive_buffer_.data();
  receive_expected_ = kHeaderSize;
  receive_done_ = 0;
}
