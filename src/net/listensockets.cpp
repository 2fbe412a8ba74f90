// The mail listeners' kept sockets; see listensockets.h.
#include "net/listensockets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.h"

namespace pelmar {

TListenSockets::~TListenSockets() {
  for (const TKept& k : kept_) close(k.Handle);
}

void TListenSockets::BeginRound() {
  std::lock_guard hold(lock_);
  for (TKept& k : kept_) k.Used = false;
}

int TListenSockets::Get(const std::string& address, int port) {
  std::lock_guard hold(lock_);
  for (TKept& k : kept_)
    if (k.Address == address && k.Port == port) {
      k.Used = true;
      return fcntl(k.Handle, F_DUPFD_CLOEXEC, 0);
    }
  // Opened as every listener opens its socket, with no registry: the
  // socket is only the holder of the handle.
  std::unique_ptr<TSocket> socket = TSocket::Listen(nullptr, TTransport::Tcp, port, address);
  if (!socket->Valid()) {
    errno = socket->LastError != 0 ? socket->LastError.load() : ENOMEM;
    return -1;
  }
  const int handle = socket->Handle;
  socket->Release();
  const int copy = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) {
    const int error = errno;
    close(handle);
    errno = error;
    return -1;
  }
  kept_.push_back({address, port, handle, true});
  return copy;
}

void TListenSockets::EndRound() {
  std::lock_guard hold(lock_);
  std::erase_if(kept_, [](const TKept& k) {
    if (!k.Used) close(k.Handle);
    return !k.Used;
  });
}

}  // namespace pelmar
