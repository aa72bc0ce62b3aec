// Task base: report calls that only a subclass should receive.
#include "runtime/Task.h"

#include "runtime/Trace.h"

void Task::execute() { reportMisusedCall(" Old pure virtual function call: Task::execute"); }

void Task::cancel() { reportMisusedCall(" Old pure virtual function call: Task::cancel"); }
