/*
 * Implements the helpers both firmware tools share: argv turned into words that carry wide text
 * and the native path, whole files read and written through C streams, file names escaped for
 * printing, terminal detection and strict decimal parsing. Files are opened through each
 * platform's own calls, so Windows takes wide paths and POSIX byte paths, and FilePointer closes
 * whatever an early return leaves open. Reading and writing report failures as text built from
 * errno, so errno is cleared before each attempt and saved before any later call can change it.
 * PrintableName asks PrintsAsItIs, whose answer follows whatever C locale is current when it is
 * called.
 */
#include "win/FwUpdate/FwToolSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "support/FileSpace.h"
#include "support/ProcessStart.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <sys/stat.h>
#include <stdio.h>
#include <wchar.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace azk {
namespace {

// Deleter for FilePointer; it accepts null, so the empty pointer from a failed open needs no check
// before it goes out of scope.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// On Windows a null from _wcserror becomes "unknown error"; on POSIX the narrow text is widened in
// the current locale.
std::wstring ErrorText(int error) {
#ifdef _WIN32
    const wchar_t* text = _wcserror(error);
    return text != nullptr ? text : L"unknown error";
#else
    return WidenArgument(std::strerror(error));
#endif
}

FilePointer OpenForReading(const NativePath& path) {
#ifdef _WIN32
    return FilePointer(_wfopen(path.c_str(), L"rb"));
#else
    return FilePointer(std::fopen(path.c_str(), "rb"));
#endif
}

// Opens the file for writing without cutting it; `created` tells whether
// there was none and this made it.
FilePointer OpenForWriting(const NativePath& path, bool& created) {
#ifdef _WIN32
    const int flags = _O_WRONLY | _O_BINARY;
    // The first open uses the exclusive flag, so success proves the file is new; only on EEXIST is
    // it opened again without it. Neither open truncates, so old contents stay until
    // WriteWholeFile cuts them.
    int descriptor = _wopen(path.c_str(), flags | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    created = descriptor >= 0;
    if (descriptor < 0 && errno == EEXIST) descriptor = _wopen(path.c_str(), flags | _O_CREAT, _S_IREAD | _S_IWRITE);
    std::FILE* file = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
    // When no stream can be made, the descriptor is closed here because nothing else owns it, and
    // the null FilePointer signals the failure.
    if (descriptor >= 0 && file == nullptr) _close(descriptor);
#else
    const int flags = O_WRONLY | O_CLOEXEC;
    // O_CLOEXEC keeps the descriptor out of any child process.
    int descriptor = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = descriptor >= 0;
    // Something is there: a file, a device, or a link (to no file, it makes one).
    if (descriptor < 0 && errno == EEXIST) descriptor = ::open(path.c_str(), flags | O_CREAT, 0666);
    std::FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
    if (descriptor >= 0 && file == nullptr) ::close(descriptor);
#endif
    return FilePointer(file);
}

// The result is ignored: this only undoes a file this run created, on a path whose write has
// already failed.
void RemoveNewFile(const NativePath& path) {
#ifdef _WIN32
    _wremove(path.c_str());
#else
    ::unlink(path.c_str());
#endif
}

// Whether the C runtime prints the character of `count` (1, or 2 for a
// surrogate pair) UTF-16 units at `text` as it is.
bool PrintsAsItIs(const wchar_t* text, size_t count) {
    // C0, DEL and C1 (U+0080 to U+009F, whose U+009B a terminal takes as CSI).
    if (count == 1 && (text[0] < 0x20 || (text[0] >= 0x7F && text[0] < 0xA0))) return false;
#ifdef _WIN32
    // On Windows the answer depends on the code page of the locale at the time of the call; code
    // page 0 lets only ASCII through.
    const UINT codePage = ___lc_codepage_func();
    if (codePage == 0) return count == 1 && text[0] < 0x80;  // the "C" locale
    char bytes[16];
    const int units = static_cast<int>(count);
    // For UTF-8 the only refusal is an unpaired surrogate, which WC_ERR_INVALID_CHARS turns into
    // an error instead of a replacement character.
    if (codePage == CP_UTF8) {
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, bytes, sizeof bytes, nullptr,
                                   nullptr) > 0;
    }
    // For any other code page, WC_NO_BEST_FIT_CHARS stops a look-alike substitution and
    // `defaulted` reports that the default character was used; either way the character would not
    // print as itself.
    BOOL defaulted = FALSE;
    return WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text, units, bytes, sizeof bytes, nullptr,
                               &defaulted) > 0 &&
           !defaulted;
#else
    // On POSIX every character that passed the control test counts as printable.
    return true;
#endif
}

}  // namespace

// Skips argv[0], stops at the first null entry, and gives no words for a null argv. On POSIX
// `text` is widened in the current locale while `path` keeps the original bytes, so a file is
// opened by the bytes exactly as given.
std::vector<azk_SToolArgument> ToolArguments(int argc, NativeChar** argv) {
    std::vector<azk_SToolArgument> words;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) break;
#ifdef _WIN32
        words.push_back({argv[i], argv[i]});
#else
        words.push_back({WidenArgument(argv[i]), argv[i]});
#endif
    }
    return words;
}

// Each byte becomes the code unit of the same value in both fields, so only ASCII matches both
// ways: byte 0xE9 becomes U+00E9 in text but stays byte 0xE9 in a POSIX path.
azk_SToolArgument ToolArgument(const std::string& word) {
    azk_SToolArgument argument;
    for (char c : word) {
        argument.text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        argument.path.push_back(static_cast<NativeChar>(static_cast<unsigned char>(c)));
    }
    return argument;
}

// Reads 64 KiB chunks until a short read, which means end of file or an error; ferror afterwards
// tells the two apart. On any failure `bytes` is left empty.
bool ReadWholeFile(const NativePath& path, size_t maxBytes, std::vector<uint8_t>& bytes, std::wstring& error) {
    bytes.clear();
    errno = 0;
    FilePointer file = OpenForReading(path);
    if (!file) {
        error = ErrorText(errno);
        return false;
    }
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        // Checked before each chunk is appended, and bytes never exceeds maxBytes, so the
        // subtraction cannot wrap. With 64 MiB a file of exactly 64 MiB passes, because its last
        // read returns 0, while one more byte fails.
        if (n > maxBytes - bytes.size()) {
            bytes.clear();
            error = L"larger than " + std::to_wstring(maxBytes) + L" bytes";
            return false;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < chunk.size()) break;
    }
    if (std::ferror(file.get())) {
        // errno is taken before clear() and ErrorText can change it; a read failure that set no
        // errno gets a generic message.
        const int cause = errno;
        bytes.clear();
        error = cause != 0 ? ErrorText(cause) : L"read error";
        return false;
    }
    return true;
}

bool WriteWholeFile(const NativePath& path, const std::vector<uint8_t>& bytes, std::wstring& error) {
    errno = 0;
    bool created = false;
    FilePointer file = OpenForWriting(path, created);
    if (!file) {
        error = ErrorText(errno);
        return false;
    }
    // A regular file is written over in place, in room on the disk taken for
    // the bytes first, then cut to their length: a disk that cannot hold them
    // fails before the file changes, where cutting it first would lose what
    // it held. A file the run made and could not fill is removed again.
    const bool regular = IsRegularFile(file.get());
    // A device or pipe cannot be reserved or truncated, so for it only the write itself counts.
    bool written = !regular || ReserveFileSpace(file.get(), bytes.size());
    written = written && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size());
    written = written && (!regular || (std::fflush(file.get()) == 0 && TruncateFile(file.get(), bytes.size())));
    // Saved from the failing step before fclose can overwrite errno.
    const int cause = errno;
    // release() hands the stream to fclose so the deleter does not close it a second time; a
    // failed close also fails the write, since buffered bytes are flushed there.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
        // A failed write reports its own errno; only when the write succeeded does the errno of
        // the close explain the failure.
        const int reason = !written ? cause : errno;
        error = reason != 0 ? ErrorText(reason) : L"write error";
        if (created) RemoveNewFile(path);
        return false;
    }
    return true;
}

std::wstring PrintableName(const std::wstring& name) {
    std::wstring printable;
    for (size_t at = 0; at < name.size();) {
        uint32_t code = static_cast<uint32_t>(name[at]);
        size_t count = 1;
        if (sizeof(wchar_t) == 2 && code >= 0xD800 && code <= 0xDBFF && at + 1 < name.size()) {
            const uint32_t low = static_cast<uint32_t>(name[at + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                count = 2;
            }
        }
        if (PrintsAsItIs(name.data() + at, count)) {
            printable.append(name, at, count);
        } else {
            wchar_t escaped[16];
            std::swprintf(escaped, sizeof escaped / sizeof escaped[0], L"\\u{%X}", static_cast<unsigned>(code));
            printable += escaped;
        }
        at += count;
    }
    return printable;
}

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// More than 20 characters is refused outright, as no 64-bit value needs more digits, while leading
// zeros within that count are accepted. Overflow is tested before each step: with max 100, "100"
// passes because 10 is not above (100-0)/10 = 10, but "101" fails because 10 is above (100-1)/10 =
// 9.
bool ParseUnsigned(const std::wstring& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        if (digit > max || n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

}  // namespace azk
