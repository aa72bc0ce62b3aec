// errno to Windows Sockets numbers, as one table.
#include "platform/SocketErrors.h"

#include <cerrno>

namespace platform {

namespace {

struct ErrorMapping {
  int errnoValue;
  int wsaError;
};

// EINPROGRESS shares kWouldBlock with EAGAIN, which lets ClientSocket::connect treat a connect
// still under way as started. Some rows share a number, so a result cannot be turned back into its
// errno.
constexpr ErrorMapping kMappings[] = {
    {EAGAIN, kWouldBlock},
    {EINPROGRESS, kWouldBlock},
    {ECONNRESET, kConnectionReset},
    {ECONNABORTED, kConnectionAborted},
    {ENOTCONN, kNotConnected},
    {ENOBUFS, kNoBuffers},
    {ENOMEM, kNoBuffers},
    {EMSGSIZE, kMessageTooLong},
    {ECONNREFUSED, kConnectionRefused},
    {ETIMEDOUT, kConnectionTimedOut},
    {EHOSTUNREACH, 10065},
    {ENETUNREACH, 10051},
    {ENETDOWN, 10050},
    {ENETRESET, 10052},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {EACCES, 10013},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {EBADF, 10038},
    {ENOTSOCK, 10038},
    {EISCONN, 10056},
    {EALREADY, 10037},
    {EPIPE, 10058},
};

}  // namespace

int wsaErrorFromErrno(int error) {
  if (error == EWOULDBLOCK) return kWouldBlock;  // the same value as EAGAIN on Linux
  for (const ErrorMapping& mapping : kMappings) {
    if (mapping.errnoValue == error) return mapping.wsaError;
  }
  // ENFILE, 23 on Linux, has no row and becomes 11023.
  return 11000 + error;
}

// Call it straight after the failed call, before anything else can overwrite errno; ECONNRESET
// gives -10054.
int lastSocketError() { return -wsaErrorFromErrno(errno); }

// Takes the raw errno, not a converted number: EMFILE matches, but its mapped 10024 would not.
bool isDescriptorShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace platform
