// evaluateResponse: what a whole HTTP/1.0 response, collected until the server closed, means.
#pragma once

#include "runtime/Buffer.h"

// Appends a NUL to `response`, reads its status line and Content-Length (a header name in any
// letter case), and removes the header. Returns 0 for a 2xx status with the whole body (the
// buffer then holds the body and the NUL; without a blank line ending the header, the whole
// response), the status for any other one, and -1 for a status line that does not read
// "<version> <three digits>" with an optional reason, a body shorter than its Content-Length, or
// a buffer too full to take the NUL.
int evaluateResponse(Buffer& response);
