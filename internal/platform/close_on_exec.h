#pragma once

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace saldex::platform {

// Keeps a descriptor of ours out of the programs we start: Asio, cpp-httplib and libcurl
// open their sockets without close-on-exec. A Windows child gets only the handles listed
// for it, so there is nothing to mark there.
template <class Handle>
void closeOnExec(Handle fd) {
#ifndef _WIN32
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
    (void)fd;
#endif
}

}  // namespace saldex::platform
