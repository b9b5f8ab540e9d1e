// DeviceCommandBlackBoxTest.cpp - the built DeviceCommand tool against
// emulated speakerphones published by the built DeviceEmulator: its JSON
// documents, its exit statuses, and what the device saw (the emulator's trace).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace azk::test {
namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::json;

// The tool's path is fixed by the build; every helper below runs this binary, and the emulator
// hands it to shell scripts as $D.
const std::string kTool = AZK_DEVICE_COMMAND_BINARY;

// Runs `command` under DeviceEmulator --trace with `devices`; $D is the tool.
azk_SProcessResult RunUnderEmulator(const Args& devices, const Args& command) {
    // The emulator's own arguments come first: --trace, then the device options. After "--" comes
    // the command it runs against the devices it publishes.
    Args args = {AZK_DEVICE_EMULATOR_BINARY, "--trace"};
    args.insert(args.end(), devices.begin(), devices.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    // The child's environment gains D set to the tool, which is how the script overload reaches
    // it. These checks are EXPECTs rather than ASSERTs, so a failed start still returns the result
    // and the caller's checks still print its out and err.
    const azk_SProcessResult result = RunProcess(args, {{"D", kTool}});
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.killed);
    return result;
}

// One shell script, which runs the tool as "$D".
azk_SProcessResult RunUnderEmulator(const Args& devices, const std::string& script) {
    // Going through /bin/sh -c lets one emulator session hold several tool runs. A later run then
    // sees whatever an earlier run wrote to the emulated device.
    return RunUnderEmulator(devices, Args{"/bin/sh", "-c", script});
}

// The tool with `words`.
azk_SProcessResult RunTool(const Args& devices, Args words) {
    // words is taken by value so the tool's path can be put in front without touching the caller's
    // vector.
    words.insert(words.begin(), kTool);
    return RunUnderEmulator(devices, words);
}

// Several JSON documents separated by lines of "@@".
std::vector<Json> Documents(const std::string& out) {
    // Splits the text at each "@@\n" and parses every part that is not blank as one whole JSON
    // value. A part that is not JSON makes Json::parse throw, which fails the test.
    std::vector<Json> documents;
    size_t start = 0;
    for (;;) {
        const size_t end = out.find("@@\n", start);
        // When no separator is left, end is npos and the substring runs to the end of the text.
        const std::string part = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Parts holding only spaces and newlines are skipped, so a leading, trailing or doubled
        // separator yields no document. For example "{}\n@@\n@@\n[1]\n" gives two documents.
        if (part.find_first_not_of(" \n") != std::string::npos) documents.push_back(Json::parse(part));
        if (end == std::string::npos) return documents;
        // 3 is the length of "@@\n".
        start = end + 3;
    }
}

// n bytes, byte i being i * step + start (mod 256).
std::string Pattern(size_t n, unsigned step, unsigned start) {
    std::string bytes(n, '\0');
    // For example, Pattern(5000, 7, 3) starts 03 0A 11, and byte 37 is (37 * 7 + 3) & 0xFF = 262 &
    // 0xFF = 0x06.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * step + start) & 0xFF);
    return bytes;
}

// Counts the places where what occurs in text. Each search resumes one character past the last
// hit, so overlapping hits each count: "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DeviceCommandBlackBox, ListShowsWhyAnInterfaceCannotBeOpened) {
    // dev00 usable, dev01 held by another program, dev02 the variant-1
    // product ID with 64-byte reports, dev03 a variant-2 device.
    const Args devices = {"--device", "--held", "--device", "--variant", "2", "--product",
                          std::to_string(AZK_PRODUCT_ID), "--device", "--variant", "2"};
    // Each --device starts a new interface, so the four groups become dev00 to dev03 in the order
    // given.
    const azk_SProcessResult run = RunTool(devices, {"--json", "list"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Json json = Json::parse(run.out);
    ASSERT_EQ(json["count"], 4) << run.out;
    const Json& list = json["devices"];

    EXPECT_EQ(list[0]["state"], "usable");
    // index counts usable interfaces within one variant. dev00 and dev03 are the first and fourth
    // interfaces, yet both are index 0 because they differ in variant; the held dev01 has no index
    // at all.
    EXPECT_EQ(list[0]["index"], 0);
    EXPECT_EQ(list[0]["variant"], 1);
    EXPECT_EQ(list[0]["inputReportLength"], 17);
    EXPECT_TRUE(list[0]["reason"].is_null());
    EXPECT_NE(list[0]["path"].get<std::string>().find("dev00.sock"), std::string::npos);

    EXPECT_EQ(list[1]["state"], "held");
    EXPECT_FALSE(list[1]["usable"].get<bool>());
    EXPECT_TRUE(list[1]["index"].is_null());
    EXPECT_EQ(list[1]["reason"], "held by another program");

    // dev02 carries the variant-1 product ID, so it is listed as variant 1. Its 65-byte input
    // report is not variant 1's 17, which gives the "report-lengths" state instead of "usable".
    EXPECT_EQ(list[2]["state"], "report-lengths");
    EXPECT_EQ(list[2]["variant"], 1);
    EXPECT_EQ(list[2]["inputReportLength"], 65);
    EXPECT_NE(list[2]["reason"].get<std::string>().find("65/65 do not fit variant 1"), std::string::npos);

    EXPECT_EQ(list[3]["state"], "usable");
    EXPECT_EQ(list[3]["variant"], 2);
    EXPECT_EQ(list[3]["index"], 0);

    // --variant picks that variant's interfaces, and the text form names the reasons.
    const azk_SProcessResult text = RunTool(devices, {"--variant", "1", "list"});
    ASSERT_EQ(text.exitStatus, 0);
    // Each reason must appear exactly once. dev03 is variant 2, so --variant 1 leaves it out of
    // the text completely.
    EXPECT_EQ(Count(text.out, "usable: --variant 1 --index 0"), 1u) << text.out;
    EXPECT_EQ(Count(text.out, "held by another program"), 1u) << text.out;
    EXPECT_EQ(Count(text.out, "do not fit variant 1"), 1u) << text.out;
    EXPECT_EQ(Count(text.out, "dev03"), 0u) << text.out;
}

TEST(DeviceCommandBlackBox, KeylockApplyChangesOnceThenLeavesTheDeviceAlone) {
    // The device starts with mask 0x7F and SE on. Each run in the script sees the state the run
    // before it left on the device.
    const azk_SProcessResult run = RunUnderEmulator(
        {"--lock-mask", "7f", "--se", "1"},
        "\"$D\" --json keylock apply --lock Call VolUp --se off; echo \"@@ $?\";"
        "\"$D\" --json keylock apply --lock Call VolUp --se off; echo \"@@ $?\";"
        "\"$D\" --json keylock show");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The echo prints "@@ <exit status>", so this count proves both apply runs exited 0.
    EXPECT_EQ(Count(run.out, "@@ 0\n"), 2u) << run.out;
    std::string out = run.out;
    // Turns each "@@ 0\n" (5 characters) into the bare "@@\n" (3) that Documents splits on.
    for (size_t at; (at = out.find("@@ 0\n")) != std::string::npos;) out.replace(at, 5, "@@\n");
    const std::vector<Json> documents = Documents(out);
    ASSERT_EQ(documents.size(), 3u) << run.out;
    EXPECT_EQ(documents[0]["changed"], true);
    EXPECT_EQ(documents[0]["before"]["lockMask"], 0x7F);
    // 0x7F less Call's bit 0x02 and VolUp's bit 0x10 gives 0x6D; the bits per key are the ones
    // LockMaskTest pins.
    EXPECT_EQ(documents[0]["after"]["lockMask"], 0x6D);
    // The second apply finds mask 0x6D with SE off already in force, so it reports no change.
    EXPECT_EQ(documents[1]["changed"], false);
    EXPECT_EQ(documents[2]["locked"], (Json{"Call", "VolUp"}));
    EXPECT_EQ(documents[2]["se"], false);
    // One write in all: the request 00 36 (set) with SE 0 and mask 0x6D.
    EXPECT_EQ(Count(run.err, "request 00 36 00 00 00 00 02 00 6d 00"), 1u) << run.err;
    // The first count pins the exact bytes of the one set request. Counting the bare prefix as
    // well proves that the second apply and the show sent no other set request.
    EXPECT_EQ(Count(run.err, "request 00 36"), 1u) << run.err;
}

TEST(DeviceCommandBlackBox, KeylockSetAndResetWriteTheConfigurationInForce) {
    // Only the defaults are given, which reset must write back.
    const azk_SProcessResult run = RunUnderEmulator(
        {"--default-lock-mask", "2f", "--default-se", "0"},
        "\"$D\" --json keylock set --lock MicMute --se on; echo @@;"
        "\"$D\" --json keylock reset; echo @@; \"$D\" --json keylock show");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<Json> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 3u) << run.out;
    // set writes a whole configuration rather than merging: locking MicMute alone clears only its
    // bit 0x04, so 0x7F becomes 0x7B.
    EXPECT_EQ(documents[0]["lockMask"], 0x7B);
    // reset writes the default 0x2F, which clears VolUp's 0x10 and SpMute's 0x40. That is why show
    // then lists exactly those two keys.
    EXPECT_EQ(documents[1]["lockMask"], 0x2F);
    EXPECT_EQ(documents[2]["lockMask"], 0x2F);
    EXPECT_EQ(documents[2]["locked"], (Json{"VolUp", "SpMute"}));
    EXPECT_EQ(documents[2]["se"], false);
}

// A standard output that cannot be written (a full disk, closed) is a
// failure of its own, said on standard error, after the device was changed.
TEST(DeviceCommandBlackBox, AStandardOutputThatCannotBeWrittenIsAFileFailure) {
    // /dev/full refuses every write, and ">&-" closes standard output, so each of the first three
    // runs meets an output failure.
    const azk_SProcessResult run = RunUnderEmulator(
        {"--lock-mask", "7f"},
        "\"$D\" keylock set --lock Call --se on >/dev/full; echo \"@@ $?\";"
        "\"$D\" --json keylock set --lock VolUp --se on >/dev/full; echo \"@@ $?\";"
        "\"$D\" keylock show >&-; echo \"@@ $?\"; \"$D\" --json keylock show");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // All three failing runs exit 8, the file-failure status, whichever subcommand failed. The
    // fourth run's JSON begins at the first '{'.
    EXPECT_EQ(run.out.substr(0, run.out.find('{')), "@@ 8\n@@ 8\n@@ 8\n") << run.out;
    EXPECT_EQ(Count(run.err, "DeviceCommand: cannot write standard output\n"), 3u) << run.err;
    // Only VolUp is locked, because the second set replaced the first's Call lock. This shows that
    // both sets reached the device even though neither could write its report.
    EXPECT_EQ(Json::parse(run.out.substr(run.out.find('{')))["locked"], Json{"VolUp"}) << run.out;
}

// One row of the failure table: the emulator's options, the tool's words, and the exit status,
// result code and result name the JSON document must carry.
struct FailureCase {
    const char* name;
    Args devices;
    Args words;
    int exitStatus;
    int result;
    const char* resultName;
};

// gtest calls this overload to print a parameter, so a failing case is shown by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeviceCommandFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceCommandFailures, AreOneJsonDocumentWithTheResultAndADistinctExitStatus) {
    const FailureCase& c = GetParam();
    const azk_SProcessResult run = RunTool(c.devices, c.words);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    // Even a failure must leave exactly one JSON document on standard output, or Json::parse
    // throws.
    const Json json = Json::parse(run.out);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"]["result"], c.result);
    EXPECT_EQ(json["error"]["name"], c.resultName);
    EXPECT_EQ(json["exitStatus"], c.exitStatus);
    // Only the device-status case has a status and detail to check; they echo the emulator's
    // status=5,detail=1.
    if (c.result == -13) {
        EXPECT_EQ(json["error"]["status"], 5);
        EXPECT_EQ(json["error"]["detail"], 1);
    }
}

// The table pins one exit status per kind of failure: connection 3, device status 4, no answer 5,
// bad answer 6, parameter 2 and file 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceCommandFailures,
    ::testing::Values(
        FailureCase{"NoDevice", {"--devices", "0"}, {"--json", "keylock", "show"}, 3, -4, "CONNECTION"},
        FailureCase{"IndexPastTheDevices", {}, {"--json", "--index", "1", "keylock", "show"}, 3, -4, "CONNECTION"},
        FailureCase{"OnlyHeld", {"--held"}, {"--json", "keylock", "show"}, 3, -4, "CONNECTION"},
        FailureCase{"DeviceStatus", {"--misbehave", "status=5,detail=1"},
                    {"--json", "keylock", "apply", "--lock", "--se", "on"}, 4, -13, "DEVICE_STATUS"},
        FailureCase{"WrongOp", {"--misbehave", "wrong-op"}, {"--json", "exec", "15"}, 6, -12, "BAD_RESPONSE"},
        FailureCase{"NoAnswer", {"--misbehave", "silent"}, {"--json", "keylock", "show"}, 5, -7, "TIMEOUT"},
        FailureCase{"UnknownField", {}, {"--json", "exec", "1", "9=1"}, 2, -2, "PARAMETER"},
        FailureCase{"RawLengthMismatch", {}, {"--json", "raw", "02 36 00 00 00 00 01 00"}, 2, -2, "PARAMETER"},
        FailureCase{"MissingFile", {}, {"--json", "write-block", "/nonexistent/in.bin", "--address", "0"}, 8, -1,
                    "GENERAL"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceCommandBlackBox, ExecNamesTheFieldsOfTheResult) {
    // Two sets run first in text mode: field 0 of command 1, and the text field 0-19 of command
    // 25. Reads follow in JSON and then in text. "&&" stops at the first failing set, so a failure
    // shows as missing documents.
    const azk_SProcessResult run = RunUnderEmulator(
        {}, "\"$D\" exec 1 0=0x2a && \"$D\" exec 25 '0-19=Room 12' && \"$D\" --json exec 2; echo @@;"
            "\"$D\" --json exec 26; echo @@; \"$D\" exec 2");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Text mode output of the sets comes first: "ok" twice.
    const size_t json = run.out.find('{');
    ASSERT_NE(json, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(0, json), "ok\nok\n");
    // Takes everything from the first '{' through the last "@@\n". This keeps the final text-mode
    // output of exec 2 away from the JSON parser; that output is checked separately below.
    const std::vector<Json> documents = Documents(run.out.substr(json, run.out.rfind("@@\n") - json + 3));
    ASSERT_EQ(documents.size(), 2u) << run.out;
    EXPECT_EQ(documents[0]["fields"]["0"]["value"], 42);
    // hex is the value in upper-case digits with a 0x prefix: 42 becomes "0x2A".
    EXPECT_EQ(documents[0]["fields"]["0"]["hex"], "0x2A");
    EXPECT_EQ(documents[1]["fields"]["0-19"], "Room 12");
    EXPECT_NE(run.out.find("0 = 42 (0x2A)\n"), std::string::npos) << run.out;
    // The emulator's trace shows that command 1's set request carried the byte 0x2a.
    EXPECT_NE(run.err.find("request 00 01 00 2a"), std::string::npos) << run.err;
}

TEST(DeviceCommandBlackBox, RawSendsTheMessageAndShowsTheWholeAnswer) {
    const azk_SProcessResult run =
        RunTool({"--lock-mask", "5a", "--se", "1"}, {"--json", "raw", "02 36 00 00 00 00 00 00"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Json json = Json::parse(run.out);
    // The whole answer is printed byte for byte, and op, function and length are read from its
    // header. Its two bytes after the header hold the emulator's mask 0x5A, low byte first.
    EXPECT_EQ(json["response"], "03 36 00 01 00 00 02 00 5a 00");
    EXPECT_EQ(json["op"], 3);
    EXPECT_EQ(json["function"], "0x0036");
    EXPECT_EQ(json["length"], 2);
}

TEST(DeviceCommandBlackBox, BlocksGoThroughFilesInSeveralCommands) {
    // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array.
    char dir[] = "/tmp/azk-devcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in.bin";
    const std::string out = std::string(dir) + "/out.bin";
    // 5000 bytes is more than the 4096 a single transfer carries, so the transfer must be split.
    const std::string bytes = Pattern(5000, 7, 3);
    // The temporary ofstream is flushed and closed at the end of this statement, before the tool
    // reads the file.
    std::ofstream(in, std::ios::binary) << bytes;

    const azk_SProcessResult run = RunUnderEmulator(
        {}, "\"$D\" --json write-block " + in + " --address 0x100 && echo @@ && \"$D\" --json read-block " + out +
                " --address 0x100 --count 5000");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<Json> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 2u) << run.out;
    EXPECT_EQ(documents[0]["count"], 5000);
    EXPECT_EQ(documents[1]["address"], 256);
    std::ifstream file(out, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
    // 4096 bytes, then 904 at 0x1100: two writes and two reads.
    EXPECT_EQ(Count(run.err, "request 00 00 08 00 00 00 06 10 00 01 00 00 00 10"), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "request 02 00 08 00 00 00 06 00 00 11 00 00 88 03"), 1u) << run.err;
    std::remove(in.c_str());
    std::remove(out.c_str());
    ::rmdir(dir);
}

// Returns the file's bytes, or an empty string when it cannot be opened.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// write-block reads a pipe once, as it comes, and sends what it held; with
// --count it reads no more than that (`yes` never ends), and --count 0 sends
// nothing. read-block writes into a named pipe whose reader sees every byte.
TEST(DeviceCommandBlackBox, PipesAndACountOfZero) {
    char dir[] = "/tmp/azk-devcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in.bin";
    const std::string fifo = std::string(dir) + "/fifo";
    const std::string copy = std::string(dir) + "/copy.bin";
    const std::string bytes = Pattern(5000, 3, 2);
    std::ofstream(in, std::ios::binary) << bytes;

    // The script has four steps. First, a piped write-block that reads stdin to its end. Second,
    // `yes` limited by --count. Third, a --count 0 write. Last, a read-block into a fifo while a
    // background cat copies the fifo to copy.bin, and wait lets that cat finish.
    const azk_SProcessResult run = RunUnderEmulator(
        {}, "cat " + in + " | \"$D\" --json write-block /dev/stdin --address 0x100 && echo @@ && " +
                "yes | \"$D\" --json write-block /dev/stdin --address 0x2000 --count 4100 && echo @@ && " +
                "\"$D\" --json write-block " + in + " --address 0x3000 --count 0 && echo @@ && " +
                "mkfifo " + fifo + " && { cat " + fifo + " > " + copy + " & } && \"$D\" --json read-block " + fifo +
                " --address 0x100 --count 5000 && wait");
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    const std::vector<Json> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 4u) << run.out;
    EXPECT_EQ(documents[0]["count"], 5000);
    // --count 4100 is what stops the endless output of `yes`.
    EXPECT_EQ(documents[1]["count"], 4100);
    EXPECT_EQ(documents[2]["count"], 0);
    EXPECT_EQ(documents[3]["count"], 5000);
    // Every byte the tool wrote into the fifo reached the reader.
    EXPECT_EQ(ReadAll(copy), bytes);
    // Two writes of the pipe's 5000 bytes; 4096 bytes at 0x2000, then 4 "y\ny\n"
    // at 0x3000; none for --count 0.
    EXPECT_EQ(Count(run.err, "request 00 00 08 00 00 00 06 10 00 20 00 00 00 10 79 0a"), 1u);
    EXPECT_EQ(Count(run.err, "request 00 00 08 00 00 00 0a 00 00 30 00 00 04 00 79 0a 79 0a"), 1u);
    // Four writes in all: two for the piped 5000 bytes, two for the 4100, none for --count 0.
    EXPECT_EQ(Count(run.err, "request 00 00 08"), 4u);
    std::filesystem::remove_all(dir);
}

// What FILE is before a read: nothing, a file, or a link to a file.
enum class Before { Nothing, File, Link };

// One row: the case's name and what stands at FILE before the read.
struct ReadIntoCase {
    const char* name;
    Before before;
};

void PrintTo(const ReadIntoCase& c, std::ostream* os) { *os << c.name; }

class DeviceCommandReadInto : public ::testing::TestWithParam<ReadIntoCase> {};

// A failed read leaves FILE as it was: absent, or a file (or a link and the
// file it leads to) with the old bytes; a read that succeeds writes the bytes
// through it.
TEST_P(DeviceCommandReadInto, AFailedReadLeavesTheFileAsItWas) {
    namespace fs = std::filesystem;
    const ReadIntoCase& c = GetParam();
    char dir[] = "/tmp/azk-devcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.bin";
    const std::string target = std::string(dir) + "/target.bin";
    const std::string old = "the bytes that were there\n";
    // For Link, the old bytes go into target.bin and out.bin becomes a relative link to it.
    if (c.before != Before::Nothing) std::ofstream(c.before == Before::Link ? target : out, std::ios::binary) << old;
    if (c.before == Before::Link) fs::create_symlink("target.bin", out);

    // The first read is answered, the second refused with status 5.
    const azk_SProcessResult run = RunTool({"--misbehave-once", "none", "--misbehave-once", "status=5,detail=1"},
                                           {"--json", "read-block", out, "--address", "0", "--count", "5000"});
    // Each --misbehave-once is used up by one request, in order. The first 4096-byte read at 0 is
    // answered; the second, at 0x1000, is refused, giving exit 4, the device-status status.
    EXPECT_EQ(run.exitStatus, 4) << run.out << run.err;
    const Json json = Json::parse(run.out);
    EXPECT_EQ(json["error"]["name"], "DEVICE_STATUS");
    EXPECT_NE(json["error"]["message"].get<std::string>().find("reading at 0x00001000"), std::string::npos);
    switch (c.before) {
    // symlink_status is used so that a dangling link or any other entry left behind also counts as
    // present.
    case Before::Nothing: EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << "a partial file was left"; break;
    case Before::File: EXPECT_EQ(ReadAll(out), old); break;
    case Before::Link:
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(out)));
        EXPECT_EQ(fs::read_symlink(out), "target.bin");
        EXPECT_EQ(ReadAll(target), old);
        break;
    }

    const std::string bytes = Pattern(5000, 5, 1);
    const std::string in = std::string(dir) + "/in.bin";
    std::ofstream(in, std::ios::binary) << bytes;
    // A fresh emulator: a write of 5000 bytes at 0, then a read of them into the same path.
    const azk_SProcessResult good = RunUnderEmulator(
        {}, "\"$D\" write-block " + in + " --address 0 && \"$D\" read-block " + out + " --address 0 --count 5000");
    EXPECT_EQ(good.exitStatus, 0) << good.err;
    EXPECT_EQ(ReadAll(out), bytes);
    // In the Link case out.bin is still a link, so the bytes went through it into target.bin
    // instead of replacing the link.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(out)), c.before == Before::Link);
    fs::remove_all(dir);
}

// A file that is there, on a disk with room for its old bytes but not for
// the bytes read (a tmpfs of 64 KiB, filled up, mounted in a mount namespace
// of the run's own), keeps its old bytes: the run fails before it changes.
TEST(DeviceCommandBlackBox, AFileOnAFullDiskKeepsItsOldBytes) {
    char dir[] = "/tmp/azk-devcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string small = std::string(dir) + "/small";
    std::filesystem::create_directory(small);
    const std::string mount = "mount -t tmpfs -o size=64k azk " + small;
    // Probes whether a tmpfs can be mounted in a private mount namespace; if it cannot, the test
    // is skipped after removing its folder.
    if (std::system(("unshare -m sh -c '" + mount + "' 2>/dev/null").c_str()) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "this user cannot mount a tmpfs in a mount namespace of its own";
    }
    // The 8192 old bytes fit on the 64 KiB tmpfs. dd then fills the rest, so the 16384 bytes read
    // have no room.
    const std::string old = Pattern(8192, 11, 5);
    std::ofstream(std::string(dir) + "/old.bin", std::ios::binary) << old;

    // The whole sequence runs inside one unshare because the tmpfs exists only in that namespace.
    // after.bin is copied out to the real folder, and "exit $status" passes the tool's status out.
    const azk_SProcessResult run = RunUnderEmulator(
        {}, "unshare -m sh -c '" + mount + " && cp " + dir + "/old.bin " + small + "/out.bin && " +
                "{ dd if=/dev/zero of=" + small + "/fill bs=4096 2>/dev/null; " +
                "\"$D\" --json read-block " + small + "/out.bin --address 0 --count 16384; status=$?; " +
                "cp " + small + "/out.bin " + dir + "/after.bin; exit $status; }'");
    EXPECT_EQ(run.exitStatus, 8) << run.out << run.err;
    // 16384 bytes at 4096 per read is four reads, so the device was read to the end before the
    // file was written.
    EXPECT_EQ(Count(run.err, "request 02 00 08"), 4u) << "the device was not read through";
    EXPECT_NE(run.out.find("cannot write '" + small + "/out.bin': No space left on device"), std::string::npos)
        << run.out;
    const std::string after = ReadAll(std::string(dir) + "/after.bin");
    EXPECT_EQ(after.size(), old.size());
    EXPECT_TRUE(after == old) << "the old bytes were written over";
    std::filesystem::remove_all(dir);
}

// Each case runs the whole DeviceCommandReadInto test: a failed read into FILE, then a successful
// one.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceCommandReadInto,
                         ::testing::Values(ReadIntoCase{"NewFile", Before::Nothing},
                                           ReadIntoCase{"ExistingFile", Before::File},
                                           ReadIntoCase{"Link", Before::Link}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace azk::test
