// Machine faults: a crash line, then the default action, so a core dump is kept.
#pragma once

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL once per process (later calls do
// nothing). The handler appends "Access violation reading|writing data at address 0x..." or
// "Received a system exception of type 0x..." to the crash file and standard error with
// async-signal-safe calls, then re-raises the signal. Faults are not turned into exceptions:
// unwinding out of a signal handler is undefined behaviour.
void installFaultHandler();
