// The decoding of URL form values: the console's posted command and the page forms.
#pragma once

#include <string_view>

#include "messaging/FieldList.h"
#include "runtime/HVNString.h"

// The form value decoded: "+" is a blank and "%" with two characters after it the byte of those
// two hexadecimal digits (any other character counting as 0); every other character, a "%" with
// fewer than two characters after it included, stands for itself. Reads only within the text.
// A decoded NUL ends the result, as it ends every text of the server.
HVNString urlDecode(std::string_view encoded);

// The value of the form's first field, decoded: the text after the first "=" up to the next "&"
// or the end; the name before the "=" is not looked at. Empty when there is no "=".
HVNString firstFormValue(std::string_view form);

// The fields of a query string or posted form ("a=1&b=2") added to parameters, each name and
// value decoded; a part without exactly one "=" is skipped, and a name the list already holds
// (in any letter case) keeps its first value. The number of entries afterwards.
int parseParameters(std::string_view text, FieldList& parameters);
