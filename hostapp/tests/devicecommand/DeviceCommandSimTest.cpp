// DeviceCommandSimTest.cpp - DeviceCommand in process over the sim bus, for
// what the emulator cannot show: an interface the system refuses this user,
// another top-level collection of the device; and runs against a device on
// every system (the Windows build's under wine too): an output that cannot
// be written, text from the device, block reads into files.
#include <gtest/gtest.h>
#ifdef __linux__
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "SimTestSupport.h"
#include "emulator/DeviceModel.h"
#include "emulator/SimAttachment.h"
#include "win/DeviceCommand/DeviceCommandApp.h"

namespace azk::test {
namespace {

using sim::SimBus;
using sim::SimDeviceSpec;
using sim::VendorDeviceSpec;

class DeviceCommandSimTest : public SimBusTest {};

// Permission denied: on Linux the udev rule is missing, and the line says
// how to install it; Windows has no such rule to name.
TEST_F(DeviceCommandSimTest, ListSaysWhyPermissionIsDeniedAndNamesAnotherCollection) {
    SimDeviceSpec denied = VendorDeviceSpec(AZK_VENDOR_ID, AZK_PRODUCT_ID, 16);
    denied.permissionDenied = true;
    SimBus::Instance().AddDevice(denied);
    SimDeviceSpec telephony = VendorDeviceSpec(AZK_VENDOR_ID, AZK_PRODUCT_ID, 1);
    telephony.collection = 1;
    SimBus::Instance().AddDevice(telephony);

    std::ostringstream out, err;
    ASSERT_EQ(devcmd::DeviceCommandMain({"list"}, out, err, false), devcmd::kExitOk) << err.str();
    const std::string text = out.str();
#ifdef _WIN32
    EXPECT_NE(text.find("permission denied: the system does not let this user open it"), std::string::npos) << text;
    EXPECT_EQ(text.find("udev"), std::string::npos) << text;
#else
    EXPECT_NE(text.find("permission denied: the udev rule is missing"), std::string::npos) << text;
    EXPECT_NE(text.find("udevadm control --reload"), std::string::npos) << text;
#endif
    EXPECT_NE(text.find("another top-level collection of the device (collection 2)"), std::string::npos) << text;

    std::ostringstream json;
    ASSERT_EQ(devcmd::DeviceCommandMain({"--json", "list"}, json, err, false), devcmd::kExitOk);
    const nlohmann::json doc = nlohmann::json::parse(json.str());
    ASSERT_EQ(doc["count"], 2);
    EXPECT_EQ(doc["devices"][0]["state"], "permission-denied");
    EXPECT_EQ(doc["devices"][1]["state"], "other-collection");
    EXPECT_EQ(doc["devices"][1]["inputReportLength"], 2);

    // Neither can be opened: a session finds no device.
    std::ostringstream show;
    EXPECT_EQ(devcmd::DeviceCommandMain({"--json", "keylock", "show"}, show, err, false), devcmd::kExitNoDevice);
    EXPECT_EQ(nlohmann::json::parse(show.str())["error"]["name"], "CONNECTION");
}

// A stream buffer that takes nothing, as standard output on a full disk.
class RefusingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// The key lock is set, but what was set cannot be reported: a failure.
TEST_F(DeviceCommandSimTest, ASetThatCannotBeReportedIsAFileFailure) {
    azk_CDeviceModel model(16);
    azk_CSimAttachment attachment(model, AddSpeakerphone());
    for (const bool json : {false, true}) {
        RefusingBuffer refusing;
        std::ostream out(&refusing);
        std::ostringstream err;
        std::vector<std::string> words = {"keylock", "set", "--lock", json ? "VolUp" : "Call", "--se", "on"};
        if (json) words.insert(words.begin(), "--json");
        EXPECT_EQ(devcmd::DeviceCommandMain(words, out, err, false), devcmd::kExitFile);
        EXPECT_EQ(err.str(), "DeviceCommand: cannot write standard output\n");
        EXPECT_EQ(model.GetKeyLockConfig(0).lockMask, json ? 0x6F : 0x7D);
    }
}

// A dry run of apply reads and compares, and writes nothing: it says what a
// real run would do, and the device keeps its configuration.
TEST_F(DeviceCommandSimTest, ADryRunOfApplyWritesNothing) {
    azk_CDeviceModel model(16);
    azk_CSimAttachment attachment(model, AddSpeakerphone());
    const std::vector<std::string> apply = {"--json", "keylock", "apply", "--lock", "Call", "--se", "off"};
    std::vector<std::string> dryRun = apply;
    dryRun.push_back("--dry-run");
    const struct {
        const std::vector<std::string>& words;
        bool changed;
        bool dryRun;
        uint16_t maskAfter;
    } steps[] = {
        {dryRun, true, true, 0x7F},   // would change; the device keeps 0x7F
        {dryRun, true, true, 0x7F},   // still would: nothing was written
        {apply, true, false, 0x7D},   // the real run writes
        {dryRun, false, true, 0x7D},  // in line now
    };
    for (const auto& step : steps) {
        std::ostringstream out, err;
        ASSERT_EQ(devcmd::DeviceCommandMain(step.words, out, err, false), devcmd::kExitOk) << err.str();
        const nlohmann::json doc = nlohmann::json::parse(out.str());
        EXPECT_EQ(doc["changed"], step.changed) << out.str();
        EXPECT_EQ(doc.contains("dryRun"), step.dryRun) << out.str();
        EXPECT_EQ(doc["after"]["lockMask"], 0x7D) << out.str();
        EXPECT_EQ(model.GetKeyLockConfig(0).lockMask, step.maskAfter);
        EXPECT_EQ(model.GetKeyLockConfig(0).seFlag, step.maskAfter == 0x7F ? 1 : 0);
    }
    std::ostringstream text, err;
    ASSERT_EQ(devcmd::DeviceCommandMain({"keylock", "apply", "--lock", "--se", "on", "--dry-run"}, text, err, false),
              devcmd::kExitOk);
    EXPECT_EQ(text.str().rfind("would change\n", 0), 0u) << text.str();
    EXPECT_EQ(model.GetKeyLockConfig(0).lockMask, 0x7D);
}

// Text from the device is printed so that a terminal shows it and runs none
// of it; the JSON document carries it as it is.
TEST_F(DeviceCommandSimTest, TextFromTheDeviceIsPrintedWithItsControlsEscaped) {
    azk_CDeviceModel model(16);
    azk_CSimAttachment attachment(model, AddSpeakerphone());
    const std::string text = "\x1B]0;x\x07\xC3\xA4\\\xFF";
    std::ostringstream out, err;
    ASSERT_EQ(devcmd::DeviceCommandMain({"exec", "25", "0-19=" + text}, out, err, false), devcmd::kExitOk)
        << err.str();
    std::ostringstream shown, json;
    ASSERT_EQ(devcmd::DeviceCommandMain({"exec", "26"}, shown, err, false), devcmd::kExitOk) << err.str();
    EXPECT_EQ(shown.str(), "0-19 = \"\\x1B]0;x\\x07\xC3\xA4\\\\\\xFF\"\n");
    ASSERT_EQ(devcmd::DeviceCommandMain({"--json", "exec", "26"}, json, err, false), devcmd::kExitOk) << err.str();
    EXPECT_EQ(nlohmann::json::parse(json.str())["fields"]["0-19"], "\x1B]0;x\x07\xC3\xA4\\\xEF\xBF\xBD");
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The scratch files of DeviceCommand in the temporary folder.
size_t ScratchFiles() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        count += entry.path().filename().string().rfind("DeviceCommand-", 0) == 0 ? 1 : 0;
    }
    return count;
}

// A speakerphone on the bus, and a folder of the test's own in the temporary
// folder for its files, removed with them at the end.
class DeviceCommandFilesTest : public DeviceCommandSimTest {
protected:
    void SetUp() override {
        DeviceCommandSimTest::SetUp();
        attachment_.emplace(model, AddSpeakerphone());
        ASSERT_TRUE(std::filesystem::create_directories(dir));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        attachment_.reset();
        DeviceCommandSimTest::TearDown();
    }

    azk_CDeviceModel model{16};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("azk-devcmd-sim-" + std::to_string(std::random_device{}()));

private:
    std::optional<azk_CSimAttachment> attachment_;
};

// A read that fails half-way leaves no file where there was none and the old
// bytes where there was one; one that succeeds writes the device's bytes, and
// nothing more of a longer file that was there.
TEST_F(DeviceCommandFilesTest, AFailedReadLeavesTheFileAsItWas) {
    namespace fs = std::filesystem;
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 3 + 7) & 0xFF);
    std::ofstream(dir / "in.bin", std::ios::binary) << bytes;
    std::ostringstream out, err;
    ASSERT_EQ(devcmd::DeviceCommandMain({"write-block", (dir / "in.bin").u8string(), "--address", "0"}, out, err,
                                        false),
              devcmd::kExitOk)
        << err.str();

    const size_t scratchBefore = ScratchFiles();
    const std::string shorter = "the bytes that were there\n";
    const std::string longer(6000, 'x');
    for (const std::string* before : {static_cast<const std::string*>(nullptr), &shorter, &longer}) {
        const bool there = before != nullptr;
        SCOPED_TRACE(there ? "a file of " + std::to_string(before->size()) + " bytes" : "no file");
        const fs::path file = dir / (there ? "old" + std::to_string(before->size()) + ".bin" : "new.bin");
        if (there) std::ofstream(file, std::ios::binary) << *before;
        const std::vector<std::string> read = {"read-block", file.u8string(), "--address", "0", "--count", "5000"};
        azk_SMisbehaviour refused;
        refused.status = 5;
        model.MisbehaveOnce(azk_SMisbehaviour{});  // the first chunk is answered, the second refused
        model.MisbehaveOnce(refused);
        EXPECT_EQ(devcmd::DeviceCommandMain(read, out, err, false), devcmd::kExitDeviceStatus) << err.str();
        EXPECT_EQ(fs::exists(file), there);
        if (there) {
            EXPECT_EQ(ReadAll(file), *before);
        }
        EXPECT_EQ(ScratchFiles(), scratchBefore);

        EXPECT_EQ(devcmd::DeviceCommandMain(read, out, err, false), devcmd::kExitOk) << err.str();
        EXPECT_EQ(ReadAll(file), bytes);
        EXPECT_EQ(ScratchFiles(), scratchBefore);
    }
}

// A link to no file leads to a file the run makes: a read that fails, or
// finds no device, leaves the link as it was and no file where it leads;
// one that succeeds writes the bytes there, the link staying a link. A link
// into a folder that is not there fails as a file that cannot be created.
TEST_F(DeviceCommandFilesTest, AReadThroughALinkToNoFileMakesItsFileOnlyOnSuccess) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_symlink("target.bin", dir / "probe", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    fs::create_symlink("target.bin", dir / "link.bin");             // relative, in the same folder
    fs::create_symlink(dir / "link.bin", dir / "chain.bin");        // a link to that link
    fs::create_symlink(dir / "none" / "x.bin", dir / "nowhere.bin");  // into no folder
    const fs::path target = dir / "target.bin";
    const auto read = [&](const fs::path& file, const char* index) {
        std::ostringstream out, err;
        return devcmd::DeviceCommandMain({"--index", index, "read-block", file.u8string(), "--address", "0",
                                          "--count", "100"},
                                         out, err, false);
    };
    for (const char* name : {"link.bin", "chain.bin"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        azk_SMisbehaviour refused;
        refused.status = 5;
        model.MisbehaveOnce(refused);
        EXPECT_EQ(read(file, "0"), devcmd::kExitDeviceStatus);
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(read(file, "7"), devcmd::kExitNoDevice);  // no such device
        EXPECT_FALSE(fs::exists(target));

        EXPECT_EQ(read(file, "0"), devcmd::kExitOk);
        EXPECT_TRUE(fs::is_symlink(file));
        EXPECT_EQ(fs::file_size(target), 100u);
        fs::remove(target);
    }
    EXPECT_EQ(read(dir / "nowhere.bin", "0"), devcmd::kExitFile);
    EXPECT_TRUE(fs::is_symlink(dir / "nowhere.bin"));
}

#ifdef __linux__
// A pipe named by /dev/fd (as /dev/stdout names one in a shell pipeline) is
// there to be written, though its link names it by no path.
TEST_F(DeviceCommandFilesTest, AReadIntoAPipeNamedByDevFdWritesThePipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::ostringstream out, err;
    const int status = devcmd::DeviceCommandMain(
        {"read-block", "/dev/fd/" + std::to_string(ends[1]), "--address", "0", "--count", "100"}, out, err, false);
    ::close(ends[1]);
    std::string got;
    char piece[256];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;) got.append(piece, static_cast<size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(status, devcmd::kExitOk) << err.str();
    const std::filesystem::path file = dir / "same.bin";
    ASSERT_EQ(devcmd::DeviceCommandMain({"read-block", file.u8string(), "--address", "0", "--count", "100"}, out,
                                        err, false),
              devcmd::kExitOk);
    EXPECT_EQ(got, ReadAll(file));
}
#endif

// On a terminal, block transfers draw one bar on standard error, redrawn as
// each command's bytes pass, and end it with a line break; not with --json,
// nor when standard error is not a terminal.
TEST_F(DeviceCommandFilesTest, BlockTransfersShowProgressOnATerminalOnly) {
    namespace fs = std::filesystem;
    std::ofstream(dir / "in.bin", std::ios::binary) << std::string(5000, 'b');
    const std::vector<std::string> write = {"write-block", (dir / "in.bin").u8string(), "--address", "0"};
    const std::vector<std::string> read = {"read-block", (dir / "out.bin").u8string(), "--address", "0",
                                           "--count", "5000"};
    // 4096 of 5000 bytes, then all.
    const std::string bar = "\r[################    ] 81%\r[####################] 100%\n";
    for (const auto& words : {write, read}) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> json = words;
        json.insert(json.begin(), "--json");
        const std::string none;
        for (const auto& [args, terminal, expected] :
             {std::tuple{words, true, bar}, std::tuple{words, false, none}, std::tuple{json, true, none}}) {
            // A new file each time: one that is there would take a scratch file in
            // the temporary folder, which another test may be counting.
            fs::remove(dir / "out.bin");
            std::ostringstream out, err;
            EXPECT_EQ(devcmd::DeviceCommandMain(args, out, err, terminal), devcmd::kExitOk) << err.str();
            EXPECT_EQ(err.str(), expected) << "on a terminal: " << terminal << ", " << args[0];
        }
    }
}

}  // namespace
}  // namespace azk::test
