// The decoding of URL form values: the console's posted command, and later the page forms.
#pragma once

#include <string_view>

#include "runtime/HVNString.h"

// The form value decoded: "+" is a blank and "%" with two characters after it the byte of those
// two hexadecimal digits (any other character counting as 0); every other character, a "%" with
// fewer than two characters after it included, stands for itself. Reads only within the text.
// A decoded NUL ends the result, as it ends every text of the server.
HVNString urlDecode(std::string_view encoded);

// The value of the form's first field, decoded: the text after the first "=" up to the next "&"
// or the end; the name before the "=" is not looked at. Empty when there is no "=".
HVNString firstFormValue(std::string_view form);
