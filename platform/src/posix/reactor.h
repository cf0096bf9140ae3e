// The pool's internals shared by the event, wait and socket code of the POSIX backend.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

struct SocketCore;

namespace posix {

// Adds the socket's descriptor to the reactor's epoll set (edge-triggered: in, out, urgent data,
// peer close); a worker then calls OnSocketReady with the epoll events. Returns the registration
// key for ReactorRemove.
uint64_t ReactorAdd(std::shared_ptr<SocketCore> socket, int fd);
// Re-reports the socket's current readiness (after its bindings changed).
void ReactorRefresh(int fd, uint64_t key);
void ReactorRemove(int fd, uint64_t key);

// Defined by the socket code; runs on the reactor thread.
void OnSocketReady(SocketCore& socket, uint32_t epoll_events);

}  // namespace posix
}  // namespace platform
