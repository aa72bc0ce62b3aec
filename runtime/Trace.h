// The trace file "vessik.log" and the crash file "VessikCrashes.txt", both in the trace directory.
#pragma once

#include <exception>
#include <string>

class OVException;

// Where both files go; the working directory until the host sets it (vessikd --trace-dir).
// Call before other threads trace.
void setTraceDirectory(const std::string& directory);
std::string traceFilePath();
const char* crashFilePath();  // stable, async-signal-safe to read

// Trace lines: "<ctime text> [<thread id>] <text>". Level 0 marks progress texts that are never
// written; an empty text is never written either.
void traceLog(const std::string& text, int level);
void traceLogIfEnabled(const std::string& text, int level);
void writeTraceLine(const std::string& text);
// `where` + " : " + the exception's text.
void traceLogException(const std::string& where, const OVException& e, int level);
void traceLogException(const std::string& where, const std::exception& e, int level);

// The ctime text of now, without its newline.
std::string traceTimeText();

// Appends `text` and a newline to the crash file, as the lock guards do.
void writeCrashLine(const std::string& text);
// A call of an operation that must never run: "<ctime text>[<thread id>] <text>" to standard
// output and to the crash file.
void reportMisusedCall(const std::string& text);
