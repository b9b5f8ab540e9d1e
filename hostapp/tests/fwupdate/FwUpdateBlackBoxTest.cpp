// FwUpdateBlackBoxTest.cpp - the built FwUpdate and FwImage tools as
// processes, FwUpdate against devices published by the built DeviceEmulator
// over vhid: standard output byte for byte, the exit status, and the
// emulator's trace (requests, and its verdict on the image it assembled).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FwTestSupport.h"
#include "ProcessRunner.h"

namespace azk::test {
namespace {

using Args = std::vector<std::string>;

// Every process started here gets the same environment changes: LANG set to C.UTF-8, plus the two
// entries flagged true for LC_ALL and LC_CTYPE.
const std::vector<azk_SEnvChange> kEnv = {{"LANG", "C.UTF-8"}, {"LC_ALL", "", true}, {"LC_CTYPE", "", true}};

// Standard output and exit status of one process, with standard error split into lines. Under the
// emulator those lines are its trace.
struct ToolRun {
    int exitStatus;
    std::string out;
    std::vector<std::string> trace;
};

// The process must have started and must not have been killed. getline drops each '\n', and a
// final line without one is still kept.
ToolRun Lines(const azk_SProcessResult& result) {
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.killed);
    ToolRun run{result.exitStatus, result.out, {}};
    std::istringstream lines(result.err);
    std::string line;
    while (std::getline(lines, line)) run.trace.push_back(line);
    return run;
}

// FwUpdate with `words` under DeviceEmulator --trace with `devices`.
ToolRun FwUpdateUnderEmulator(const Args& devices, const Args& words) {
    Args args = {AZK_DEVICE_EMULATOR_BINARY, "--trace"};
    args.insert(args.end(), devices.begin(), devices.end());
    args.push_back("--");
    args.push_back(AZK_FWUPDATE_BINARY);
    args.insert(args.end(), words.begin(), words.end());
    return Lines(RunProcess(args, kEnv));
}

// Takes words by value so the binary can be put in front without touching the caller's vector.
ToolRun Tool(const char* binary, Args words) {
    words.insert(words.begin(), binary);
    return Lines(RunProcess(words, kEnv));
}

// Trace lines that contain what, kept in trace order; the result is empty if none match.
std::vector<std::string> Matching(const std::vector<std::string>& trace, const std::string& what) {
    std::vector<std::string> found;
    for (const std::string& line : trace) {
        if (line.find(what) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string Times(int n, const std::string& text) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
}

class FwUpdateBlackBoxTest : public ::testing::Test {
protected:
    // An image made by the FwImage tool itself.
    std::string MakeWithTool(const std::string& name, Args options) {
        // The output path goes last, after the options, and FwImage must exit with 0.
        const std::string file = scratch_.File(name);
        options.push_back(file);
        const ToolRun run = Tool(AZK_FWIMAGE_BINARY, options);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        return file;
    }
    azk_CScratch scratch_;
};

// Started with its standard output closed, FwUpdate still updates the device,
// and nothing it prints reaches the device, whose connection would otherwise
// take the closed stream's number and get the progress lines as reports.
TEST_F(FwUpdateBlackBoxTest, AClosedStandardOutputNeverBecomesTheDevice) {
    const std::string image = MakeWithTool("fw.bin", {"--size", "10240"});
    // With sh -c, "$0" is the FwUpdate binary and "$@" is the image. exec replaces the shell with
    // FwUpdate, and ">&-" closes its standard output.
    const ToolRun run = Lines(RunProcess({AZK_DEVICE_EMULATOR_BINARY, "--trace", "--", "/bin/sh", "-c",
                                          "exec \"$0\" \"$@\" >&-", AZK_FWUPDATE_BINARY, image},
                                         kEnv));
    EXPECT_EQ(run.exitStatus, 0);
    // The emulator traced nothing it ignored.
    EXPECT_EQ(Matching(run.trace, "] ignored "), std::vector<std::string>{});
    // Exactly one verified verdict, so the update still went through.
    EXPECT_EQ(Matching(run.trace, "firmware update verified").size(), 1u);
}

TEST_F(FwUpdateBlackBoxTest, UpdateThroughVhidIsVerifiedByTheEmulator) {
    struct Case {
        Args imageOptions;
        Args devices;
        Args words;  // before the image
        std::string head;
        std::string progress;
        std::string verdict;
    };
    // The second case adds a one-byte trailer (10241 bytes) and a variant 2 device on both sides;
    // that image makes three progress lines.
    const Case cases[] = {
        {{"--size", "30720"}, {}, {}, "(FWUP, 30720 bytes)\nupdating the device (variant 1) ...\n",
         "progress 21%\nprogress 46%\nprogress 72%\nprogress 100%\n",
         "[dev00] firmware update verified (kind code 0, 30720 bytes)"},
        {{"--kind", "dspa", "--size", "10240", "--trailer", "1"}, {"--variant", "2"}, {"--variant", "2"},
         "(DSPA, 10241 bytes)\nupdating the device (variant 2) ...\n", "progress 21%\nprogress 97%\nprogress 100%\n",
         "[dev00] firmware update verified (kind code 3, 10241 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string image = MakeWithTool("image.bin", c.imageOptions);
        Args words = c.words;
        words.push_back(image);
        const ToolRun run = FwUpdateUnderEmulator(c.devices, words);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, "firmware image: " + image + " " + c.head + c.progress + "firmware update completed\n");
        // The verdict must be the only trace line that mentions "firmware".
        EXPECT_EQ(Matching(run.trace, "firmware"), std::vector<std::string>{c.verdict});
    }
}

TEST_F(FwUpdateBlackBoxTest, RejectedImageOpensNoDevice) {
    const std::string image = MakeWithTool("bad.bin", {"--damage", "header-crc"});
    const ToolRun run = FwUpdateUnderEmulator({}, {image});
    // Status 5 is the one the check tests expect for CRC mismatches.
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.out.rfind("FwUpdate: '" + image + "' is not a valid firmware image: header CRC mismatch: ", 0), 0u)
        << run.out;
    // No request and no connection in the trace: the image was refused before any device was
    // opened.
    EXPECT_TRUE(Matching(run.trace, "] request ").empty());
    EXPECT_TRUE(Matching(run.trace, "connected").empty());
}

TEST_F(FwUpdateBlackBoxTest, StepFailuresFromTheEmulatorsOptions) {
    const std::string image = MakeWithTool("image.bin", {"--size", "10240"});
    const std::string head = "firmware image: " + image + " (FWUP, 10240 bytes)\nupdating the device (variant 1) ...\n";
    const std::string failed = "FwUpdate: firmware update failed: ";
    struct Case {
        Args devices;
        int exitStatus;
        std::string afterHead;
        std::string requests;  // the functions requested, in order: S, L, W
        bool verified;
    };
    // --fw-fail takes function:times:status with the status in decimal or hex; 49 is printed as
    // 0x31 and 36 as 0x24. Each step's failure has its own exit status, 7 to 10.
    const Case cases[] = {
        {{"--fw-fail", "setinfo:3:0x10"}, 7,
         Times(3, "error : receive error response. (FU_SETINFO) [0x10]\n") + failed +
             "the device did not accept the announcement (FU_SETINFO) [-15]\n",
         "SSS", false},
        {{"--fw-fail", "fwload:5:49"}, 8,
         "progress 21%\n" + Times(5, "\nerror : receive error response. (FU_FWLOAD) [0x31]\n") + failed +
             "the device did not accept a transfer block (FU_FWLOAD) [-15]\n",
         "SLLLLL", false},
        {{"--fw-fail", "writefw:2:36"}, 9,
         "progress 21%\n" + Times(2, "\nerror : receive error response. (FU_WRITEFW) [0x24]\n") + failed +
             "the device did not commit a transfer block (FU_WRITEFW) [-16]\n",
         "SLWW", false},
        {{"--fw-bad-header", "setinfo:3"}, 10,
         Times(3, "error : invalid response header receive. (FU_SETINFO)\n") + failed +
             "the device answered with an unexpected response header [-12]\n",
         "SSS", false},
        {{"--fw-bad-header", "fwload:1", "--fw-fail", "fwload:1:7", "--fw-fail", "writefw:1:8"}, 0,
         "progress 21%\n\nerror : invalid response header receive. (FU_FWLOAD)\n"
         "\nerror : receive error response. (FU_FWLOAD) [0x07]\n"
         "\nerror : receive error response. (FU_WRITEFW) [0x08]\n"
         "progress 100%\nfirmware update completed\n",
         "SLLLWW", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices[1]);
        const ToolRun run = FwUpdateUnderEmulator(c.devices, {image});
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, head + c.afterHead);
        std::string requests;
        // Request lines are classified by the five characters after "request 00 ": "00 09" is S,
        // "01 09" is L, "03 09" is W, and anything else is '?'. In the last case a bad header and
        // then a refusal of FU_FWLOAD, followed by one refusal of FU_WRITEFW, give SLLLWW and
        // still end verified.
        for (const std::string& line : Matching(run.trace, "] request 00 0")) {
            const std::string function = line.substr(line.find("request 00 ") + 11, 5);
            requests.push_back(function == "00 09" ? 'S' : function == "01 09" ? 'L' : function == "03 09" ? 'W' : '?');
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(Matching(run.trace, "firmware update verified").size(), c.verified ? 1u : 0u);
    }
}

TEST_F(FwUpdateBlackBoxTest, NoDevice) {
    const std::string image = MakeWithTool("image.bin", {"--size", "1024"});
    // "--devices 0" publishes no device, and FwUpdate ends with 6.
    const ToolRun run = FwUpdateUnderEmulator({"--devices", "0"}, {image});
    EXPECT_EQ(run.exitStatus, 6);
    EXPECT_EQ(run.out, "firmware image: " + image + " (FWUP, 1024 bytes)\nFwUpdate: no device found (variant 1)\n");
}

TEST_F(FwUpdateBlackBoxTest, CheckSoundAndDamagedImages) {
    struct Case {
        Args imageOptions;
        int exitStatus;
        std::string lastLine;
    };
    const Case cases[] = {
        {{"--kind", "uasp"}, 0, "image valid"},
        {{"--damage", "body-bit"}, 5, "image rejected: data CRC mismatch: "},
        {{"--damage", "unchecked-header"}, 5, "image rejected: header CRC mismatch: "},
        {{"--damage", "format"}, 4, "image rejected: format number 5, not 6"},
        {{"--damage", "short-file"}, 4, "image rejected: too short for a firmware image: 560 bytes, more than 560 needed"},
    };
    for (const Case& c : cases) {
        const std::string image = MakeWithTool("image.bin", c.imageOptions);
        const ToolRun run = Tool(AZK_FWUPDATE_BINARY, {"--check", image});
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
        EXPECT_EQ(run.out.rfind("file: " + image + "\nsize: ", 0), 0u) << run.out;
        // Starting the search at size - 2 skips the output's final newline, so this finds the one
        // before the last line. For example, "a\nb\n" has size 4, rfind('\n', 2) is 1, and the
        // substring is "b\n".
        const size_t last = run.out.rfind('\n', run.out.size() - 2);
        EXPECT_EQ(run.out.substr(last + 1).rfind(c.lastLine, 0), 0u) << run.out;
        // --check runs without the emulator, and nothing is written to standard error.
        EXPECT_EQ(run.trace, std::vector<std::string>{});
    }
}

// Standard output on a full disk: each tool says so on standard error and
// ends with its own status, not 0. A closed one is not written to, as asked:
// the null device takes its place.
TEST_F(FwUpdateBlackBoxTest, StandardOutputOnAFullDiskFailsTheRunAndAClosedOneDoesNot) {
    // Skipped where /dev/full cannot be opened for writing.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string image = MakeWithTool("image.bin", {"--size", "1024"});
    const std::string full = scratch_.File("full.bin");
    const std::string closed = scratch_.File("closed.bin");
    struct Case {
        const char* binary;
        Args words;
        const char* redirection;
        int exitStatus;
        std::string err;
    };
    // A full disk ends FwUpdate with 13 and FwImage with 6, each with a message on standard error.
    // A closed output ends with 0 and prints nothing there.
    const Case cases[] = {
        {AZK_FWUPDATE_BINARY, {"--check", image}, ">/dev/full", 13, "FwUpdate: cannot write standard output\n"},
        {AZK_FWIMAGE_BINARY, {full}, ">/dev/full", 6, "FwImage: cannot write standard output\n"},
        {AZK_FWUPDATE_BINARY, {"--check", image}, ">&-", 0, ""},
        {AZK_FWIMAGE_BINARY, {closed}, ">&-", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.redirection);
        Args args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection, c.binary};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const azk_SProcessResult run = RunProcess(args, kEnv);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.err, c.err);
    }
    // FwImage wrote its image all the same.
    EXPECT_EQ(azk_CScratch::Read(full).size(), 30720u);
    EXPECT_EQ(azk_CScratch::Read(closed).size(), 30720u);
}

// An image the disk cannot take (here, over a file size limit) fails the run
// and loses nothing: a file that was there keeps its image, and none is left
// where there was none.
TEST_F(FwUpdateBlackBoxTest, AnImageThatCannotBeWrittenWholeLeavesTheFileAsItWas) {
    const std::string old = MakeWithTool("old.bin", {"--size", "1024"});
    const Bytes before = azk_CScratch::Read(old);
    const std::string fresh = scratch_.File("new.bin");
    for (const std::string& output : {old, fresh}) {
        SCOPED_TRACE(output);
        // 64 blocks of 512 bytes (sh) or 1024 (bash): either is short of 100000 bytes.
        const azk_SProcessResult run =
            RunProcess({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 64 && exec \"$0\" \"$@\"", AZK_FWIMAGE_BINARY,
                        "--size", "100000", output},
                       kEnv);
        // FwImage ends with 4 and reports the failed write on standard output.
        EXPECT_EQ(run.exitStatus, 4);
        EXPECT_EQ(run.out, "FwImage: cannot write '" + output + "': File too large\n");
    }
    // The existing image is left byte for byte as it was, and no file appears where there was
    // none.
    EXPECT_TRUE(azk_CScratch::Read(old) == before) << "the image that was there was written over";
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Written over in place, a longer file is cut to the image's length.
    scratch_.Write("new.bin", Bytes(5000, 0xAB));
    EXPECT_EQ(RunProcess({AZK_FWIMAGE_BINARY, "--size", "1024", fresh}, kEnv).exitStatus, 0);
    EXPECT_TRUE(azk_CScratch::Read(fresh) == before) << "not the image alone";
}

}  // namespace
}  // namespace azk::test
