// FileSpace.cpp - room on the disk for a file's new contents, taken before
// they are written over the old.
#include "support/FileSpace.h"

#include <cerrno>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace azk {

#ifdef _WIN32
bool IsRegularFile(std::FILE* file) {
    struct _stat64 status;
    return _fstat64(_fileno(file), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

bool IsFolder(std::FILE* file) {
    struct _stat64 status;
    return _fstat64(_fileno(file), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR;
}

// Extending a file on NTFS allocates its clusters; what it holds already is
// written over in place.
bool ReserveFileSpace(std::FILE* file, uint64_t size) {
    const int descriptor = _fileno(file);
    const __int64 length = _filelengthi64(descriptor);
    if (length < 0) return false;
    if (static_cast<uint64_t>(length) >= size || _chsize_s(descriptor, static_cast<__int64>(size)) == 0) return true;
    const int error = errno;
    _chsize_s(descriptor, length);  // a part of the room may have been taken: give it back
    errno = error;
    return false;
}

bool TruncateFile(std::FILE* file, uint64_t size) { return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0; }

#else
bool IsRegularFile(std::FILE* file) {
    struct stat status;
    return ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsFolder(std::FILE* file) {
    struct stat status;
    return ::fstat(::fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

bool ReserveFileSpace(std::FILE* file, uint64_t size) {
    const int descriptor = ::fileno(file);
    struct stat status;
    if (::fstat(descriptor, &status) != 0) return false;
    if (size == 0 || ::fallocate(descriptor, 0, 0, static_cast<off_t>(size)) == 0) return true;
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) return true;  // no way to reserve: the write will tell
    // A part of the room may have been taken past the old end: give it back.
    [[maybe_unused]] const int restored = ::ftruncate(descriptor, status.st_size);
    errno = error;
    return false;
}

bool TruncateFile(std::FILE* file, uint64_t size) {
    return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
}
#endif

}  // namespace azk
