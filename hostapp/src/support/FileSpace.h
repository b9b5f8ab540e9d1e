// FileSpace.h - rewriting a regular file in place without losing what it
// held when the disk cannot take the new contents: what the tools that write
// files the user names (DeviceCommand's read-block, FwImage) share.
#ifndef AZK_SUPPORT_FILE_SPACE_H
#define AZK_SUPPORT_FILE_SPACE_H

#include <cstdint>
#include <cstdio>

namespace azk {

// Whether an open file is a regular file (not a device or a pipe).
bool IsRegularFile(std::FILE* file);

// Whether an open file is a folder (Linux opens one for reading).
bool IsFolder(std::FILE* file);

// Makes room on the disk for the first `size` bytes of a regular file, so
// that writing them over what it holds cannot run out of space half-way.
// False, with errno, when the disk cannot hold them; the file keeps its
// contents and length. A file system that cannot reserve space says yes.
bool ReserveFileSpace(std::FILE* file, uint64_t size);

// Cuts a regular file to `size` bytes (after its stream is flushed).
bool TruncateFile(std::FILE* file, uint64_t size);

}  // namespace azk

#endif  // AZK_SUPPORT_FILE_SPACE_H
