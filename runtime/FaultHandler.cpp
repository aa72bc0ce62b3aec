// Fault handler: only async-signal-safe calls after the signal arrives.
#include "runtime/FaultHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/Trace.h"

namespace {

// Exception codes of the platform the crash files were first read on, so operators' tools keep
// recognising them.
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatInvalid = 0xC0000090;
constexpr uint32_t kInPageError = 0xC0000006;

// A small fixed line built without the C library's formatting, which is not signal-safe.
class SignalSafeLine {
 public:
  void add(const char* text) {
    while (*text != '\0' && size_ < sizeof(text_) - 1) text_[size_++] = *text++;
  }
  void addHex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && size_ < sizeof(text_) - 1) text_[size_++] = digits[--n];
  }
  void writeTo(int fd) const {
    ssize_t ignored = ::write(fd, text_, size_);
    (void)ignored;
  }
  void finish() { text_[size_++] = '\n'; }

 private:
  char text_[160];
  size_t size_ = 0;
};

bool faultWasWrite(void* context) {
#if defined(__x86_64__)
  // Bit 1 of the page-fault error code is set for a write access.
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  return false;
#endif
}

uint32_t exceptionCode(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGILL:
      return kIllegalInstruction;
    case SIGFPE:
      if (info->si_code == FPE_INTDIV) return kIntegerDivideByZero;
      if (info->si_code == FPE_INTOVF) return kIntegerOverflow;
      return kFloatInvalid;
    default:
      return kInPageError;
  }
}

void onFault(int sig, siginfo_t* info, void* context) {
  SignalSafeLine line;
  if (sig == SIGSEGV) {
    line.add("Access violation ");
    line.add(faultWasWrite(context) ? "writing" : "reading");
    line.add(" data at address 0x");
    line.addHex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else {
    line.add("Received a system exception of type 0x");
    line.addHex(exceptionCode(sig, info));
  }
  line.finish();
  int fd = ::open(crashFilePath(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    line.writeTo(fd);
    ::close(fd);
  }
  line.writeTo(STDERR_FILENO);
  // SA_RESETHAND restored the default action; the raised signal is delivered when we return,
  // and a real fault would also recur at the faulting instruction.
  ::raise(sig);
}

}  // namespace

void installFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &action, nullptr);
  });
}
