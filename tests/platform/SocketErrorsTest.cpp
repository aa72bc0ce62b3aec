/*
 * Checks how errno values become Windows socket error numbers, from a table of pairs, and that
 * lastSocketError returns the number for the current errno negated.
 */
#include "platform/SocketErrors.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(SocketErrors, MapsErrnoToWindowsSocketsNumbers) {
  struct Case {
    int errnoValue;
    int expected;
  } cases[] = {
      {EAGAIN, 10035},      {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {ECONNRESET, 10054},
      {ECONNABORTED, 10053}, {ENOTCONN, 10057},   {ENOBUFS, 10055},     {ENOMEM, 10055},
      {EMSGSIZE, 10040},    {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},  {EHOSTUNREACH, 10065},
      {ENETUNREACH, 10051}, {ENETDOWN, 10050},    {ENETRESET, 10052},   {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049}, {EACCES, 10013},    {EINVAL, 10022},      {EMFILE, 10024},
      {EBADF, 10038},       {ENOTSOCK, 10038},    {EISCONN, 10056},     {EALREADY, 10037},
      {EPIPE, 10058},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::wsaErrorFromErrno(c.errnoValue), c.expected);
  // An errno outside the table becomes 11000 plus itself, so ENOENT, 2 on Linux, gives 11002 and
  // stays apart from the 100xx numbers above.
  EXPECT_EQ(platform::wsaErrorFromErrno(ENOENT), 11000 + ENOENT);
  errno = ECONNREFUSED;
  EXPECT_EQ(platform::lastSocketError(), -10061);
}
