// WithoutStandardHandles.cpp - runs a Windows program as a caller that gives
// it no standard input or output does (a detached process, not redirected),
// with standard error inherited, and ends with its exit status.
//
//   WithoutStandardHandles.exe PROGRAM [ARGS...]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t* argv[]) {
    if (argc < 2) {
        std::fputs("usage: WithoutStandardHandles PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    // The words after this program's own name, each quoted (none holds a
    // quote in the tests).
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += L' ';
        commandLine += L'"';
        commandLine += argv[i];
        commandLine += L'"';
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "WithoutStandardHandles: cannot start the program (error %lu)\n", GetLastError());
        return 2;
    }
    DWORD status = 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
