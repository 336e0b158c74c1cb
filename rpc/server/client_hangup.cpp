#include "rpc/server/client_hangup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "rpc/server/connection_server.h"

namespace velumi::rpc {

ClientHangup::ClientHangup() {
  const int client = current_client_socket();
  if (client < 0) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  auto watch = [client, wake = wake_fd_, token = token_] {
    for (;;) {
      // Only a hang-up is asked for: bytes of a next request are not the client leaving.
      std::array<pollfd, 2> waits{pollfd{client, POLLRDHUP, 0}, pollfd{wake, POLLIN, 0}};
      const int ready = ::poll(waits.data(), waits.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || waits[1].revents != 0) return;
      if (waits[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        token.cancel();
        return;
      }
    }
  };
  try {
    watcher_ = std::thread(std::move(watch));
  } catch (const std::system_error&) {
    // Out of threads: the work goes on unwatched, within its own deadline.
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

ClientHangup::~ClientHangup() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(wake_fd_);
}

}  // namespace velumi::rpc
