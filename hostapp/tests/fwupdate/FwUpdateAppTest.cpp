// FwUpdateAppTest.cpp - the FwUpdate tool in process, over the sim bus
// against the emulated device's firmware receiver: what it prints byte for
// byte, its exit status, and what the device received.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FwTestSupport.h"
#include "SimTestSupport.h"
#include "emulator/DeviceModel.h"
#include "emulator/FirmwareReceiver.h"
#include "emulator/SimAttachment.h"
#include "session/FirmFile.h"
#include "transport/HidCommBase.h"
#include "win/FwUpdate/FwUpdateApp.h"

namespace azk::test {
namespace {

using Damage = azk_CFirmImageBuilder::Damage;
using Receiver = azk_CFirmwareReceiver;

struct ToolResult {
    int exitStatus;
    std::string out;
};

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

uint16_t Field16(const Bytes& image, size_t at) { return static_cast<uint16_t>(image[at] | (image[at + 1] << 8)); }

// Fixture that gives each test a device model, a firmware receiver built on that model, and a sim
// attachment that publishes the model as a speakerphone on the sim bus.
class FwUpdateAppTest : public SimBusTest {
protected:
    // Released in reverse order of dependence: the attachment and the receiver are both built from
    // *model_, so the model has to outlive them. After the base teardown, RunningReceivers must
    // report 0, so a run that leaves one running fails the test.
    void TearDown() override {
        attachment_.reset();
        receiver_.reset();
        model_.reset();
        SimBusTest::TearDown();
        EXPECT_EQ(azk_CHidCommBase::RunningReceivers(), 0);
    }

    // The old attachment and receiver are dropped before model_ is replaced, because both hold the
    // model they were built from. Variant 2 builds the model with 64 and any other value builds it
    // with 16. The attachment gets the speakerphone that AddSpeakerphone adds for that variant.
    void AddDevice(int variant = 1) {
        attachment_.reset();
        receiver_.reset();
        model_ = std::make_unique<azk_CDeviceModel>(variant == 2 ? 64 : 16);
        receiver_ = std::make_unique<Receiver>(*model_);
        attachment_ = std::make_unique<azk_CSimAttachment>(*model_, AddSpeakerphone(variant));
    }

    // Converts each word with ToolArgument and runs the tool in process while the console is
    // captured. If the capture does not start, the expectation fails but the run still goes ahead.
    // Passing terminal as true selects the in-place bar output that
    // OnATerminalTheBarIsRedrawnInPlace expects.
    ToolResult Tool(const std::vector<std::string>& words, bool terminal = false) {
        std::vector<azk_SToolArgument> args;
        for (const std::string& word : words) args.push_back(ToolArgument(word));
        azk_CConsoleCapture capture;
        EXPECT_TRUE(capture.Ok());
        const int status = RunFwUpdate(args, terminal);
        return {status, capture.Finish()};
    }

    // Holds the files that tests write; the paths it returns are what the tool is given.
    azk_CScratch scratch_;
    std::unique_ptr<azk_CDeviceModel> model_;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<azk_CSimAttachment> attachment_;
};

// Builds the two lines printed before any progress. For example, Head("f", "DSPA", 30720, 2) gives
// "firmware image: f (DSPA, 30720 bytes)\nupdating the device (variant 2) ...\n".
std::string Head(const std::string& file, const char* kind, size_t size, int variant = 1) {
    return "firmware image: " + file + " (" + kind + ", " + std::to_string(size) + " bytes)\nupdating the device (variant " +
           std::to_string(variant) + ") ...\n";
}

// ------------------------------------------------------------ success

TEST_F(FwUpdateAppTest, UpdatePrintsOneLinePerProgressChangeAndTheDeviceVerifiesIt) {
    for (int variant : {1, 2}) {
        SCOPED_TRACE(variant);
        sim::SimBus::Instance().Clear();
        AddDevice(variant);
        // Kind 2 is shown as DSPA in the head and arrives at the receiver as kind code 3. Other
        // tests use kind 0, which prints FWUP.
        const Bytes image = MakeImage(2, 30720);
        const std::string file = scratch_.Write("dspa.bin", image);
        // Variant 1 is what the tool uses without options; variant 2 has to be asked for with
        // "--variant 2" before the file.
        const ToolResult run = Tool(variant == 1 ? std::vector<std::string>{file}
                                          : std::vector<std::string>{"--variant", "2", file});
        EXPECT_EQ(run.exitStatus, kFwExitOk);
        // For a 30720-byte image there is one line per progress change, four in all, with the last
        // at 100%.
        EXPECT_EQ(run.out, Head(file, "DSPA", 30720, variant) +
                               "progress 21%\nprogress 46%\nprogress 72%\nprogress 100%\n"
                               "firmware update completed\n");
        // Verified means the receiver accepted what it assembled, and rejection holds its reason
        // for the failure message. Image() must equal the file byte for byte.
        const Receiver::State state = receiver_->Snapshot();
        EXPECT_TRUE(state.verified) << state.rejection;
        EXPECT_EQ(state.kindCode, 3);
        EXPECT_EQ(receiver_->Image(), image);
    }
}

// The bar is 40 cells wide and the filled count is rounded down. For example, 21% gives 40*21/100
// = 8.4, which is 8 '#', and 72% gives 28.8, which is 28. The percentage is right-aligned in three
// columns, and a newline follows only the 100% frame.
TEST_F(FwUpdateAppTest, OnATerminalTheBarIsRedrawnInPlace) {
    AddDevice();
    const std::string file = scratch_.Write("fwup.bin", MakeImage(0, 30720));
    const ToolResult run = Tool({file}, true);
    EXPECT_EQ(run.exitStatus, kFwExitOk);
    EXPECT_EQ(run.out, Head(file, "FWUP", 30720) +
                           "\r[########                                ]  21%"
                           "\r[##################                      ]  46%"
                           "\r[############################            ]  72%"
                           "\r[########################################] 100%\n"
                           "firmware update completed\n");
}

// A run whose report cannot be written (a full disk) does not end with 0:
// the update has still been made; a failure keeps its own status.
TEST_F(FwUpdateAppTest, AnOutputThatCannotBeWrittenFailsARunThatWouldEndWith0) {
    // There is one device. The first case updates it even though its output is lost, which the
    // check after the loop relies on.
    AddDevice();
    const std::string sound = scratch_.Write("fwup.bin", MakeImage(0, 10240));
    const std::string damaged = scratch_.Write("bad.bin", MakeImage(0, 10240, Damage::DataCrc));
    // Runs that would end with 0 (an update, a check of a sound image, --help) expect
    // kFwExitNoOutput. Runs that fail keep their own status (checksum, usage).
    struct Case {
        std::vector<std::string> words;
        int exitStatus;
    };
    const Case cases[] = {
        {{sound}, kFwExitNoOutput},
        {{"--check", sound}, kFwExitNoOutput},
        {{"--help"}, kFwExitNoOutput},
        {{"--check", damaged}, kFwExitChecksum},
        {{"--variant", "3", sound}, kFwExitUsage},
    };
    for (const Case& c : cases) {
        std::vector<azk_SToolArgument> args;
        for (const std::string& word : c.words) args.push_back(ToolArgument(word));
        int status = 0;
        {
            // Scoped so that the unwritable console exists only while RunFwUpdate runs.
            azk_CUnwritableConsole console;
            ASSERT_TRUE(console.Ok());
            status = RunFwUpdate(args, false);
        }
        EXPECT_EQ(status, c.exitStatus) << c.words[0];
    }
    // The first case's update reached the device despite the unwritable output.
    const Receiver::State state = receiver_->Snapshot();
    EXPECT_TRUE(state.verified) << state.rejection;
}

// ------------------------------------------------------------ step failures

struct StepCase {
    const char* name;
    // Any value other than 'F' is treated as a wrong-header case by the test body.
    char kind;  // 'F' refused with status 0x41, 'H' wrong header
    // The receiver function whose answers are spoiled.
    uint16_t function;
    // How many consecutive answers of that function are spoiled before it answers normally.
    uint32_t times;
    int exitStatus;
    std::string afterHead;  // everything printed after the first two lines
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// Repeats text n times; a count of zero or less gives an empty string.
std::string Times(int n, const std::string& text) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
}

// Each spoiled answer prints one error line. Lines for FU_FWLOAD and FU_WRITEFW begin with "\n"
// because they follow a progress line. The failed line adds a reason and a negative code. Five
// refused FU_FWLOAD answers fail the run, but four followed by an accepted one end in success.
std::vector<StepCase> StepCases() {
    const std::string failed = "FwUpdate: firmware update failed: ";
    return {
        {"SetInfoRefused", 'F', Receiver::kFunctionSetInfo, 3, kFwExitSetInfo,
         Times(3, "error : receive error response. (FU_SETINFO) [0x41]\n") + failed +
             "the device did not accept the announcement (FU_SETINFO) [-15]\n"},
        {"FwLoadRefused", 'F', Receiver::kFunctionFwLoad, 5, kFwExitFwLoad,
         "progress 21%\n" + Times(5, "\nerror : receive error response. (FU_FWLOAD) [0x41]\n") + failed +
             "the device did not accept a transfer block (FU_FWLOAD) [-15]\n"},
        {"WriteFwRefused", 'F', Receiver::kFunctionWriteFw, 2, kFwExitWriteFw,
         "progress 21%\n" + Times(2, "\nerror : receive error response. (FU_WRITEFW) [0x41]\n") + failed +
             "the device did not commit a transfer block (FU_WRITEFW) [-16]\n"},
        {"SetInfoWrongHeader", 'H', Receiver::kFunctionSetInfo, 3, kFwExitBadAnswer,
         Times(3, "error : invalid response header receive. (FU_SETINFO)\n") + failed +
             "the device answered with an unexpected response header [-12]\n"},
        {"WriteFwWrongHeader", 'H', Receiver::kFunctionWriteFw, 2, kFwExitBadAnswer,
         "progress 21%\n" + Times(2, "\nerror : invalid response header receive. (FU_WRITEFW)\n") + failed +
             "the device answered with an unexpected response header [-12]\n"},
        {"FwLoadRefusedFourTimesThenAccepted", 'F', Receiver::kFunctionFwLoad, 4, kFwExitOk,
         "progress 21%\n" + Times(4, "\nerror : receive error response. (FU_FWLOAD) [0x41]\n") +
             "progress 100%\nfirmware update completed\n"},
    };
}

// Each StepCase runs in a fresh FwUpdateAppTest fixture.
class FwUpdateStepTest : public FwUpdateAppTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(FwUpdateStepTest, MessagesAndExitStatus) {
    const StepCase& c = GetParam();
    AddDevice();
    // 'F' makes the receiver answer with status 0x41 for c.times requests of c.function; otherwise
    // those answers carry a wrong header.
    if (c.kind == 'F') {
        receiver_->FailStep(c.function, c.times, 0x41);
    } else {
        receiver_->BadHeaderStep(c.function, c.times);
    }
    const std::string file = scratch_.Write("fwup.bin", MakeImage(0, 10240));
    const ToolResult run = Tool({file});
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.out, Head(file, "FWUP", 10240) + c.afterHead);
    // The device holds a verified image exactly when the run ended with kFwExitOk.
    EXPECT_EQ(receiver_->Snapshot().verified, c.exitStatus == kFwExitOk);
}

// Names each instance after StepCase::name, for example
// Steps/FwUpdateStepTest.MessagesAndExitStatus/SetInfoRefused; the names must stay valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Steps, FwUpdateStepTest, ::testing::ValuesIn(StepCases()),
                         [](const ::testing::TestParamInfo<StepCase>& p) { return p.param.name; });

// First no device at all, then a variant 1 device with variant 2 requested. In both runs only the
// image line is printed before the failure, with no "updating" line.
TEST_F(FwUpdateAppTest, NoDeviceOfTheVariant) {
    const std::string file = scratch_.Write("fwup.bin", MakeImage(0, 2048));
    ToolResult run = Tool({file});
    EXPECT_EQ(run.exitStatus, kFwExitNoDevice);
    EXPECT_EQ(run.out, "firmware image: " + file + " (FWUP, 2048 bytes)\nFwUpdate: no device found (variant 1)\n");

    AddDevice(1);
    run = Tool({"--variant", "2", file});
    EXPECT_EQ(run.exitStatus, kFwExitNoDevice);
    EXPECT_EQ(run.out, "firmware image: " + file + " (FWUP, 2048 bytes)\nFwUpdate: no device found (variant 2)\n");
    // The variant 1 device that was present was never sent a request.
    EXPECT_EQ(model_->RequestCount(), 0u);
}

// ------------------------------------------------------------ the image

TEST_F(FwUpdateAppTest, RejectedImagesAreReportedWithTheReasonAndNothingIsSent) {
    AddDevice();
    struct Case {
        Damage damage;
        int exitStatus;
        std::string reason;  // "<crc>": the CRC mismatch text made from the image
    };
    // Each reason follows from a 4096-byte image: TotalOverSize stores 4100 (4096 + 4),
    // TotalUnaligned stores 4094 (4094 % 4 = 2), TotalBelowHeader stores 556, and ShortFile is 560
    // bytes where more than 560 are needed.
    const Case cases[] = {
        {Damage::Magic, kFwExitMalformed, "unknown magic \"ZZZZ\""},
        {Damage::FormatNumber, kFwExitMalformed, "format number 5, not 6"},
        {Damage::TotalOverSize, kFwExitMalformed, "total length 4100 is beyond the file's 4096 bytes"},
        {Damage::TotalUnaligned, kFwExitMalformed, "total length 4094 is not a multiple of 4"},
        {Damage::TotalBelowHeader, kFwExitMalformed, "total length 556 leaves no room for the header"},
        {Damage::Truncated, kFwExitMalformed, "total length 4096 is beyond the file's 4092 bytes"},
        {Damage::ShortFile, kFwExitMalformed, "too short for a firmware image: 560 bytes, more than 560 needed"},
        {Damage::DataCrc, kFwExitChecksum, "<data>"},
        {Damage::HeaderCrc, kFwExitChecksum, "<header>"},
        {Damage::UncheckedHeader, kFwExitChecksum, "<header>"},
    };
    const Bytes sound = MakeImage(0, 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(azk_CFirmImageBuilder::DamageName(c.damage));
        const Bytes image = MakeImage(0, 4096, c.damage);
        std::string reason = c.reason;
        if (reason == "<data>") {
            // The data CRC of the sound image is what the damaged one should carry.
            reason = "data CRC mismatch: " + Hex4(Field16(image, 556)) + " stored, " + Hex4(Field16(sound, 556)) +
                     " computed";
        } else if (reason == "<header>") {
            // The computed header CRC is Crc16 with seed 0 over the 46 bytes from offset 512, that
            // is 512..557. That range covers the data CRC at 556 but not the stored header CRC at
            // 558.
            reason = "header CRC mismatch: " + Hex4(Field16(image, 558)) + " stored, " +
                     Hex4(azk_CFirmImageBuilder::Crc16(image.data() + 512, 46, 0)) + " computed";
        }
        const std::string file = scratch_.Write("bad.bin", image);
        const ToolResult run = Tool({file});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        // A rejected image produces this single line as the whole output: no head line and no
        // progress.
        EXPECT_EQ(run.out, "FwUpdate: '" + file + "' is not a valid firmware image: " + reason + "\n");
    }
    // None of the ten rejected images caused a request to the device.
    EXPECT_EQ(model_->RequestCount(), 0u);
}

TEST_F(FwUpdateAppTest, UnreadableFiles) {
    AddDevice();
    // File only forms a path in the scratch area; nothing is created, so the read fails with the
    // system's text.
    const std::string missing = scratch_.File("missing.bin");
    ToolResult run = Tool({missing});
    EXPECT_EQ(run.exitStatus, kFwExitUnreadable);
    EXPECT_EQ(run.out, "FwUpdate: cannot read '" + missing + "': No such file or directory\n");

    // An empty name gives the scratch directory itself.
    const std::string directory = scratch_.File("");
    run = Tool({"--check", directory});
    EXPECT_EQ(run.exitStatus, kFwExitUnreadable);
#ifdef _WIN32
    // The C runtime on Windows refuses to open a directory as "Permission denied".
    EXPECT_EQ(run.out, "FwUpdate: cannot read '" + directory + "': Permission denied\n");
#else
    EXPECT_EQ(run.out, "FwUpdate: cannot read '" + directory + "': Is a directory\n");
#endif

    // An empty file can be read; it is far too short.
    const std::string empty = scratch_.Write("empty.bin", {});
    run = Tool({empty});
    EXPECT_EQ(run.exitStatus, kFwExitMalformed);
    EXPECT_EQ(run.out, "FwUpdate: '" + empty +
                           "' is not a valid firmware image: too short for a firmware image: 0 bytes, more than 560 "
                           "needed\n");
    EXPECT_EQ(model_->RequestCount(), 0u);
}

TEST_F(FwUpdateAppTest, CheckPrintsTheFieldsAndTheVerdictWithoutADevice) {
    // The fourth argument makes the file longer than the image's total length. The TotalOverSize
    // case shows a 10241-byte file for a total of 10240.
    const Bytes sound = MakeImage(1, 10240, Damage::None, 1);
    const std::string soundCrc = Hex4(Field16(sound, 556));
    struct Case {
        Damage damage;
        int exitStatus;
        std::string fields;  // after the file and size lines
        std::string verdict;
    };
    // Every case that prints fields expects the stored header CRC to be reported as valid.
    auto headerCrc = [](const Bytes& image) { return "header CRC: " + Hex4(Field16(image, 558)) + " (valid)\n"; };
    const Bytes dataCrc = MakeImage(1, 10240, Damage::DataCrc, 1);
    const Bytes magic = MakeImage(1, 10240, Damage::Magic, 1);
    const Bytes over = MakeImage(1, 10240, Damage::TotalOverSize, 1);
    const std::string uasp = "kind: UASP (image kind 1, kind code 1)\nformat number: 6\n";
    // With a total length beyond the file, the data CRC is reported as not checked. A file too
    // short for a header prints no field lines, only the verdict.
    const Case cases[] = {
        {Damage::None, kFwExitOk,
         uasp + "total length: 10240 bytes\ndata CRC: " + soundCrc + " (valid)\n" + headerCrc(sound), "image valid\n"},
        {Damage::DataCrc, kFwExitChecksum,
         uasp + "total length: 10240 bytes\ndata CRC: " + Hex4(Field16(dataCrc, 556)) + " (invalid: computed " +
             soundCrc + ")\n" + headerCrc(dataCrc),
         "image rejected: data CRC mismatch: " + Hex4(Field16(dataCrc, 556)) + " stored, " + soundCrc +
             " computed\n"},
        {Damage::Magic, kFwExitMalformed,
         "kind: unknown (magic \"ZZZZ\")\nformat number: 6\ntotal length: 10240 bytes\ndata CRC: " + soundCrc +
             " (valid)\n" + headerCrc(magic),
         "image rejected: unknown magic \"ZZZZ\"\n"},
        {Damage::TotalOverSize, kFwExitMalformed,
         uasp + "total length: 10245 bytes\ndata CRC: " + soundCrc + " (not checked)\n" + headerCrc(over),
         "image rejected: total length 10245 is beyond the file's 10241 bytes\n"},
        {Damage::ShortFile, kFwExitMalformed, "",
         "image rejected: too short for a firmware image: 560 bytes, more than 560 needed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(azk_CFirmImageBuilder::DamageName(c.damage));
        const Bytes image = MakeImage(1, 10240, c.damage, 1);
        const std::string file = scratch_.Write("image.bin", image);
        const ToolResult run = Tool({"--check", file});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, "file: " + file + "\nsize: " + std::to_string(image.size()) + " bytes\n" + c.fields +
                               c.verdict);
    }
}

TEST_F(FwUpdateAppTest, InspectionAgreesWithTheCheckForEveryDamage) {
    // For every damage the builder lists, and for a 560-byte and a 4096-byte image, InspectImage
    // must match azk_CFirmFile::Load. It must give the same result code and kind, and a reason
    // exactly when Load does not return 0.
    for (const azk_CFirmImageBuilder::DamageInfo& info : azk_CFirmImageBuilder::Damages()) {
        SCOPED_TRACE(info.name);
        for (size_t total : {560u, 4096u}) {
            // BodyBit is not built on the 560-byte image.
            if (info.damage == Damage::BodyBit && total == 560) continue;
            const Bytes image = MakeImage(2, total, info.damage, 4);
            azk_CFirmFile file;
            const int32_t expected = file.Load(image.data(), static_cast<uint32_t>(image.size()));
            const azk_SImageInspection r = InspectImage(image.data(), static_cast<uint32_t>(image.size()));
            EXPECT_EQ(r.loadResult, expected);
            EXPECT_EQ(r.kind, file.GetKind());
            EXPECT_EQ(r.reason.empty(), expected == 0);
            // A reason of its own, never the catch-all.
            EXPECT_NE(r.reason, L"checksum mismatch");
            EXPECT_NE(r.reason, L"malformed image");
        }
    }
}

TEST_F(FwUpdateAppTest, BadCommandLines) {
    const std::string file = scratch_.Write("fwup.bin", MakeImage(0, 1024));
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no image file given"},
        {{"--check"}, "no image file given"},
        {{file, file}, "one image only ('" + file + "' and '" + file + "')"},
        {{"--variant"}, "--variant needs a value"},
        {{"--variant", "3", file}, "--variant: 1 or 2"},
        {{"--check", "--variant", "2", file}, "--check needs no device: --variant does not go with it"},
        {{"--force", file}, "unknown option '--force'"},
        {{"-", file}, "unknown option '-'"},
        // The words are printed as file names are: a control character
        // escaped, so that it cannot drive the terminal.
        {{file, "a\x1b[2Jb.bin"}, "one image only ('" + file + "' and 'a\\u{1B}[2Jb.bin')"},
        {{"--fo\rrce", file}, "unknown option '--fo\\u{D}rce'"},
        {{file, "a\x9b" "2Jb.bin"}, "one image only ('" + file + "' and 'a\\u{9B}2Jb.bin')"},
    };
    // Every bad command line ends with kFwExitUsage and prints two lines, the second pointing to
    // --help.
    for (const Case& c : cases) {
        const ToolResult run = Tool(c.words);
        EXPECT_EQ(run.exitStatus, kFwExitUsage) << c.message;
        EXPECT_EQ(run.out, "FwUpdate: " + c.message + "\nTry 'FwUpdate --help'.\n");
    }
    // After "--" a word starting with '-' is the image.
    const ToolResult dashed = Tool({"--check", "--", "-image.bin"});
    EXPECT_EQ(dashed.exitStatus, kFwExitUnreadable);
    EXPECT_EQ(dashed.out, "FwUpdate: cannot read '-image.bin': No such file or directory\n");

    // --help is honoured even after an image name: the run ends with kFwExitOk and prints the
    // usage text instead of updating.
    const ToolResult help = Tool({file, "--help"});
    EXPECT_EQ(help.exitStatus, kFwExitOk);
    // rfind with a start position of 0 is a starts-with test.
    EXPECT_EQ(help.out.rfind("Usage: FwUpdate [--variant 1|2] IMAGE\n", 0), 0u) << help.out;
    // The help text includes the table of exit statuses.
    EXPECT_NE(help.out.find("\n  12  any other failure of the session\n"), std::string::npos);
}

}  // namespace
}  // namespace azk::test
