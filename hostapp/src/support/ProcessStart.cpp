/*
 * Sets up the process at start: its locale, its own name, and, outside Windows, its three standard
 * streams and the widening of narrow arguments. GetProgramName reads the executable's path (the
 * module file name on Windows, /proc/self/exe elsewhere), widens it with WidenArgument and keeps
 * the last path part without its extension. WidenArgument decodes with the locale in force, so
 * what it returns depends on SetProcessLocale having run first.
 */
#include "support/ProcessStart.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>
#endif

namespace azk {
namespace {

bool IsPathSeparator(wchar_t c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/' || c == L':';
#else
    return c == L'/';
#endif
}

#ifndef _WIN32
// Lower-cases the codeset name so that "UTF-8", "utf-8" and "UTF8" all match.
bool CodesetIsUtf8() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr) return false;
    std::string lower;
    for (const char* p = codeset; *p != '\0'; ++p) {
        const char c = *p;
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower == "utf-8" || lower == "utf8";
}

// Bytes of the buffer the resolved executable path is read into.
constexpr size_t kExecutablePathBytes = 4096;
#endif

}  // namespace

void SetProcessLocale() {
#ifdef _WIN32
    std::setlocale(LC_ALL, "japanese");
#else
    const char* current = std::setlocale(LC_ALL, "");
    // When the environment's locale cannot be set or is not UTF-8, falls back to C.UTF-8, so
    // multibyte text is decoded as UTF-8.
    if (current == nullptr || !CodesetIsUtf8()) std::setlocale(LC_ALL, "C.UTF-8");
#endif
}

// Example: "/usr/bin/tool.v2.bin" gives "tool.v2", since only the last dot is cut; a name without
// a dot stays whole. On Windows a ':' also separates, so "C:tool.exe" gives "tool".
std::wstring ProgramNameFromPath(const std::wstring& path) {
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsPathSeparator(path[i])) start = i + 1;
    }
    std::wstring name = path.substr(start);
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

bool GetProgramName(ProgramNameBuffer& name) {
    name.fill(L'\0');
    std::wstring path;
#ifdef _WIN32
    wchar_t modulePath[kProgramNameCapacity] = {};
    const DWORD length = GetModuleFileNameW(GetModuleHandleW(nullptr), modulePath, kProgramNameCapacity);
    // A path that fills the whole buffer has been cut short.
    if (length == 0 || length >= kProgramNameCapacity) return false;
    path.assign(modulePath, length);
#else
    std::vector<char> executable(kExecutablePathBytes, '\0');
    const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
    // readlink writes no terminator, and a result that fills the buffer may have been cut, so it
    // fails; one byte is kept free for the NUL.
    if (length <= 0 || static_cast<size_t>(length) >= executable.size()) return false;
    executable[static_cast<size_t>(length)] = '\0';
    path = WidenArgument(executable.data());
#endif
    const std::wstring file = ProgramNameFromPath(path);
    // The name and its terminating NUL must both fit the buffer.
    if (file.size() >= kProgramNameCapacity) return false;
    std::wmemcpy(name.data(), file.c_str(), file.size());
    name[file.size()] = L'\0';
    return true;
}

#ifndef _WIN32
void OpenClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Skips a descriptor that is open, or whose check failed for a reason other than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and the lower streams are open by now: this one.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // When open returns another number, it is not the wanted descriptor and is closed again.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

std::wstring WidenArgument(const char* text) {
    std::wstring wide;
    if (text == nullptr) return wide;
    const size_t length = std::strlen(text);
    std::mbstate_t state{};
    size_t pos = 0;
    while (pos < length) {
        wchar_t c = L'\0';
        const size_t used = std::mbrtowc(&c, text + pos, length - pos, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            // Invalid or cut-off sequence: one replacement character per byte.
            wide.push_back(static_cast<wchar_t>(0xFFFD));
            // After a failed conversion the shift state is not defined, so decoding starts fresh
            // at the next byte.
            state = std::mbstate_t{};
            ++pos;
            continue;
        }
        wide.push_back(c);
        pos += used;
    }
    return wide;
}
#endif

}  // namespace azk
