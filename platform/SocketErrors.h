// Socket error numbers: operations return the negated Windows Sockets number of a failure, so
// every caller and log keeps the numbers operators know.
#pragma once

namespace platform {

constexpr int kWouldBlock = 10035;       // WSAEWOULDBLOCK
constexpr int kConnectionReset = 10054;  // WSAECONNRESET
constexpr int kConnectionAborted = 10053;
constexpr int kNotConnected = 10057;
constexpr int kNoBuffers = 10055;       // also a failed allocation
constexpr int kMessageTooLong = 10040;  // also a frame over the cap
constexpr int kConnectionRefused = 10061;
constexpr int kConnectionTimedOut = 10060;
constexpr int kOperationAborted = 995;   // a cancelled overlapped operation
constexpr int kTlsHandshakeFailed = 25;  // reported as -25

// The Windows Sockets number for an errno value. EINTR is never mapped: callers retry it. A value
// with no Windows Sockets counterpart becomes 11000 + errno, so distinct errors stay distinct.
int wsaErrorFromErrno(int error);

// The negated Windows Sockets number for the current errno.
int lastSocketError();

// An accept that failed for want of a descriptor (or of kernel memory) leaves the connection in
// the backlog, so the listener stays ready: it waits this long before it tries again, or it
// would spin for as long as the shortage lasts.
constexpr int kDescriptorShortageRetryMs = 100;
bool isDescriptorShortage(int error);

}  // namespace platform
