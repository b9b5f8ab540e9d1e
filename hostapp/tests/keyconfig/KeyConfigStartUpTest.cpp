// Process start-up of the front end: program name, command-line words,
// locale, the framework failure path and an output that cannot be written.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KeyConfigTestSupport.h"
#include "transport/platform/sim/SimPlatform.h"
#include "win/KeyConfig/StartUp.h"

namespace azk::test {
namespace {

// ProgramNameFromPath drops everything up to the last separator and then only the last extension,
// so "archive.tar.gz" keeps "archive.tar", and a path ending in a separator or an empty path gives
// an empty name; the Windows cases also take backslashes, a drive prefix and an upper-case ".EXE".
TEST(KeyConfigStartUp, ProgramNameIsTheFileNameWithoutDirectoryAndExtension) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    };
    const Case cases[] = {
        {L"/usr/local/bin/KeyConfig", L"KeyConfig"},
        {L"/opt/tools/KeyConfig.exe", L"KeyConfig"},
        {L"/opt/v1.2/KeyConfig", L"KeyConfig"},  // a dot in a directory is no extension
        {L"/tmp/archive.tar.gz", L"archive.tar"},
        {L"KeyConfig", L"KeyConfig"},
        {L"/usr/bin/", L""},
        {L"", L""},
#ifdef _WIN32
        {L"C:\\Program Files\\KeyConfig\\KeyConfig.exe", L"KeyConfig"},
        {L"C:KeyConfig.exe", L"KeyConfig"},  // drive without directory
        {L"\\\\?\\C:\\v1.2\\KeyConfig", L"KeyConfig"},
        {L"D:\\tools/KeyConfig.EXE", L"KeyConfig"},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(ProgramNameFromPath(c.path), c.name) << c.path;
}

// ASCII text as wide text.
std::wstring WidenAscii(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(KeyConfigStartUp, ProgramNameOfThisProcessComesFromItsExecutable) {
    EnsureConsoleLocale();
    ProgramNameBuffer name;
    // Filling the buffer with 'x' first means the comparison only passes when GetProgramName
    // writes the name's terminator itself.
    name.fill(L'x');
    ASSERT_TRUE(GetProgramName(name));
    // The expected name is widened byte by byte, so this holds only while AZK_TEST_PROGRAM_NAME is
    // ASCII.
    EXPECT_EQ(std::wstring(name.data()), WidenAscii(AZK_TEST_PROGRAM_NAME));
}

#ifndef _WIN32
// Under the UTF-8 locale, each invalid or cut-off byte becomes U+FFFD. The two cut-off bytes
// "\xe3\x82" give two of them. A word with such a byte can therefore never equal an ASCII command
// or key word.
TEST(KeyConfigStartUp, WordsAreWidenedFromUtf8AndBadBytesNeverMatch) {
    EnsureConsoleLocale();
    struct Case {
        const char* text;
        std::wstring wide;
    };
    const Case cases[] = {
        {"Call", L"Call"},
        {"", L""},
        {"\xe3\x82\xad\xe3\x83\xbc", L"\u30ad\u30fc"},
        {"Call\xff", std::wstring(L"Call") + wchar_t(0xFFFD)},
        {"\xe3\x82", std::wstring(2, wchar_t(0xFFFD))},  // cut-off sequence
        {"\x80" "on", std::wstring(1, wchar_t(0xFFFD)) + L"on"},
    };
    for (const Case& c : cases) EXPECT_EQ(WidenArgument(c.text), c.wide) << c.text;
}
#endif

// SetUp empties the simulated bus so that no device from an earlier test answers. TearDown
// restores the console locale, which the framework-failure test switches to "C", and empties the
// bus again.
class KeyConfigProcess : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureConsoleLocale();
        sim::SimBus::Instance().Clear();
    }
    void TearDown() override {
        SetConsoleLocale();
        sim::SimBus::Instance().Clear();
    }

    struct Outcome {
        int status;
        std::string output;
    };

    // Runs the whole process entry with argv made of `words` (wide words on
    // Windows, where the entry takes them so).
    static int CallProcessMain(const std::vector<std::string>& words, FrameworkInitializer init) {
#ifdef _WIN32
        std::vector<std::wstring> storage;
        for (const std::string& word : words) storage.push_back(WidenAscii(word));
        std::vector<wchar_t*> argv;
#else
        // The copy gives argv writable char pointers, as a real argv has. The storage must outlive
        // the call, since argv points into it.
        std::vector<std::string> storage = words;
        std::vector<char*> argv;
#endif
        for (auto& word : storage) argv.push_back(word.data());
        // argv ends in a null pointer like main's, and that pointer is not counted in argc.
        argv.push_back(nullptr);
        return KeyConfigProcessMain(static_cast<int>(storage.size()), argv.data(), init);
    }

    // The same, with what it prints captured.
    static Outcome RunProcess(const std::vector<std::string>& words, FrameworkInitializer init) {
        // The capture is made before the call so that every byte the entry prints is caught, and
        // Finish turns it back into UTF-8 with "\n" line ends.
        azk_CFrontEndCapture capture;
        EXPECT_TRUE(capture.Ok());
        const int status = CallProcessMain(words, init);
        return {status, capture.Finish()};
    }
};

// An initializer that reports failure, which sends the process entry down its framework-failure
// path.
bool FrameworkFails() { return false; }

TEST_F(KeyConfigProcess, FrameworkFailureEndsWithStatus1AndAReadableMessage) {
    // Even from a locale without Japanese, the message reaches the stream.
    std::setlocale(LC_ALL, "C");
    const Outcome run = RunProcess({"KeyConfig", "-require"}, FrameworkFails);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "\xe8\x87\xb4\xe5\x91\xbd\xe7\x9a\x84\xe3\x81\xaa\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc: MFC "
              "\xe3\x81\xae\xe5\x88\x9d\xe6\x9c\x9f\xe5\x8c\x96\xe3\x81\x8c\xe3\x81\xa7\xe3\x81\x8d\xe3\x81\xbe"
              "\xe3\x81\x9b\xe3\x82\x93\xe3\x81\xa7\xe3\x81\x97\xe3\x81\x9f\xe3\x80\x82\n");
    // As in the bad-byte test, ListCount() staying zero is the sign that the run stopped before
    // any session was made.
    EXPECT_EQ(sim::SimBus::Instance().ListCount(), 0);
}

TEST_F(KeyConfigProcess, HelpPrintsTheUsageWithThisProgramsName) {
    // argv[0] plays no part: the printed name comes from this executable, as GetProgramName finds
    // it.
    const Outcome run = RunProcess({"/any/path/ignored", "-help"}, InitializeFramework);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, ExpectedUsage(AZK_TEST_PROGRAM_NAME));
}

#ifndef _WIN32
TEST_F(KeyConfigProcess, WordsWithBadBytesLeadToTheUsageAndNoSession) {
    // "Call\xff" widens to "Call" followed by U+FFFD, which matches no key, so the usage is
    // printed and the run ends with 0.
    const Outcome run = RunProcess({"KeyConfig", "-lock", "Call\xff", "-se", "on"},
                                         InitializeFramework);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, ExpectedUsage(AZK_TEST_PROGRAM_NAME));
    EXPECT_EQ(sim::SimBus::Instance().ListCount(), 0);
}
#endif

TEST_F(KeyConfigProcess, NoDeviceGivesStatusMinus4) {
    const Outcome run = RunProcess({"KeyConfig", "-require"}, InitializeFramework);
    // The binary test shows this same -4 leaving the built tool as exit status 252, the low byte.
    EXPECT_EQ(run.status, -4);
    EXPECT_EQ(run.output, "\nerror : connection error\n");
}

// On a console that cannot be written, a run that would end with 0 ends with -1 instead, while a
// failing run keeps its own status (-4 or 1).
TEST_F(KeyConfigProcess, AnOutputThatCannotBeWrittenFailsARunThatWouldEndWith0) {
    struct Case {
        std::vector<std::string> words;
        FrameworkInitializer init;
        bool device;
        int status;
    };
    const Case cases[] = {
        {{"KeyConfig", "-help"}, InitializeFramework, false, -1},
        {{"KeyConfig", "-require"}, InitializeFramework, true, -1},
        {{"KeyConfig", "-require"}, InitializeFramework, false, -4},  // a failure keeps its status
        {{"KeyConfig", "-require"}, FrameworkFails, false, 1},
    };
    for (const Case& c : cases) {
        sim::SimBus::Instance().Clear();
        std::shared_ptr<sim::SimDevice> device;
        if (c.device) {
            // Answers every request with the configuration read: no key locked, SE on.
            device = sim::SimBus::Instance().AddDevice(sim::VendorDeviceSpec(AZK_VENDOR_ID, AZK_PRODUCT_ID, 16));
            sim::SimDevice* answering = device.get();
            // Capturing a raw pointer rather than the shared_ptr keeps the device from owning
            // itself through its own handler.
            device->SetOutputHandler([answering](const uint8_t* /*report*/, size_t /*length*/) {
                std::vector<uint8_t> reply{0x00, 0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x7F, 0x00};
                // The answer goes out as a full 17-byte input report, padded with zeros.
                reply.resize(17, 0);
                answering->SendInput(reply);
            });
        }
        int status = 0;
        {
            azk_CUnwritableConsole console;
            ASSERT_TRUE(console.Ok());
            status = CallProcessMain(c.words, c.init);
        }
        EXPECT_EQ(status, c.status) << c.words[1] << (c.device ? " with a device" : "");
        if (device != nullptr) {
            // The handler is cleared while `device` still holds the device, so the captured
            // pointer is never used after the device is freed.
            device->SetOutputHandler(nullptr);
            EXPECT_EQ(device->WrittenReports().size(), 1u);  // the show action ran
        }
    }
}

}  // namespace
}  // namespace azk::test
