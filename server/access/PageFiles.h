// PageFiles: the page directory on disk: which names are pages, and reading and writing them.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/HVNString.h"

// Page names come from URLs and from downloaded scripts, so a name never leads out of the
// content directory: one that is empty or holds "..", "/", "\", NUL or a control character is no
// page, and a file whose real path (symbolic links followed) lies outside the directory is none
// either. The content type is the file's first line and becomes a response header, so it ends
// at the first CR or LF. Page files are opened through the kernel's resolution beneath the
// directory (openat2, Linux 5.6 and later). Safe from any thread.
namespace PageFiles {

// The type of a page that names none.
inline constexpr char kDefaultContentType[] = "text/html";

bool isSafeName(std::string_view name);
// The text up to the first CR or LF.
HVNString headerSafeContentType(std::string_view text);

// Reads <directory>/<blockId>/<playtimeId>/<name>.hvn: the first line is the content type, the
// rest the body; without a line feed all of it is the body, of type "text/html". False when the
// name is unsafe, the file is missing, unreadable, not a regular file or outside the directory,
// or the directory setting is empty; an absolute symbolic link counts as leading out.
bool readPage(const HVNString& directory, int32_t blockId, int32_t playtimeId,
              std::string_view name, NoCaseHVNString& body, NoCaseHVNString& contentType);
// Writes the page there, making the block's and the playtime's directories when missing; the
// content type line first. False (nothing written) for what readPage refuses, or when a
// directory or the file cannot be made; a symbolic link in the file's place is not followed.
bool writePage(const HVNString& directory, int32_t blockId, int32_t playtimeId,
               std::string_view name, std::string_view text, std::string_view contentType);

}  // namespace PageFiles
