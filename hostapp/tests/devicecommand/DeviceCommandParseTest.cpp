// DeviceCommandParseTest.cpp - DeviceCommand's command line, number and hex
// parsing, and the exec field tables, in process (no device is opened).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "session/SessionApi.h"
#include "win/DeviceCommand/DeviceCommandApp.h"
#include "win/DeviceCommand/DeviceCommandExec.h"

namespace azk::devcmd {
namespace {

using Words = std::vector<std::string>;

// One row of the parse table. For Run, every field must equal the option the parser set, so the
// defaults here are the values the parser must leave when an option is absent.
struct ParseCase {
    const char* name;
    Words words;
    ParseOutcome outcome;
    Subcommand subcommand = Subcommand::None;
    // Checked only for ParseOutcome::Run.
    int32_t variant = 1;
    bool variantGiven = false;
    int32_t index = 0;
    bool json = false;
    Words lockKeys = {};
    bool seOn = false;
    bool dryRun = false;
    int32_t commandId = -1;
    Words assignments = {};
    int32_t blockCommand = 0;
    uint32_t address = 0;
    uint32_t count = 0;
    uint32_t selector = 0;
    std::string file = {};
    // Checked only for ParseOutcome::Usage: a piece of the message.
    const char* message = "";
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Keeps every default but the subcommand; callers adjust the returned copy.
ParseCase Run(const char* name, Words words, Subcommand subcommand) {
    ParseCase c{name, std::move(words), ParseOutcome::Run};
    c.subcommand = subcommand;
    return c;
}
// With the default message "", the text check in the test passes for any non-empty text, since
// find("") returns 0.
ParseCase Bad(const char* name, Words words, const char* message = "") {
    ParseCase c{name, std::move(words), ParseOutcome::Usage};
    c.message = message;
    return c;
}

std::vector<ParseCase> ParseCases() {
    std::vector<ParseCase> cases;
    cases.push_back(Run("List", {"list"}, Subcommand::List));
    {
        ParseCase c = Run("GlobalOptions", {"--variant", "2", "--index", "3", "--json", "list"}, Subcommand::List);
        c.variant = 2;
        c.variantGiven = true;
        c.index = 3;
        c.json = true;
        cases.push_back(c);
    }
    cases.push_back(Run("KeylockShow", {"keylock", "show"}, Subcommand::KeylockShow));
    cases.push_back(Run("KeylockReset", {"keylock", "reset"}, Subcommand::KeylockReset));
    {
        ParseCase c = Run("KeylockSet", {"keylock", "set", "--lock", "Call", "VolUp", "--se", "on"},
                          Subcommand::KeylockSet);
        c.lockKeys = {"Call", "VolUp"};
        c.seOn = true;
        cases.push_back(c);
    }
    {
        // "--lock" followed directly by "--se" is an empty key list, which LockMaskOf turns into
        // 0x7F with no bit cleared.
        ParseCase c = Run("KeylockApplyNoKeys", {"keylock", "apply", "--lock", "--se", "off"}, Subcommand::KeylockApply);
        cases.push_back(c);
    }
    {
        // Within keylock, the options may come in either order.
        ParseCase c = Run("KeylockApplySeFirst", {"keylock", "apply", "--se", "on", "--lock", "SpMute"},
                          Subcommand::KeylockApply);
        c.lockKeys = {"SpMute"};
        c.seOn = true;
        cases.push_back(c);
    }
    {
        ParseCase c = Run("KeylockApplyDryRun", {"keylock", "apply", "--lock", "Call", "--se", "on", "--dry-run"},
                          Subcommand::KeylockApply);
        c.lockKeys = {"Call"};
        c.seOn = true;
        c.dryRun = true;
        cases.push_back(c);
    }
    // Only apply compares: set writes whatever it is given.
    cases.push_back(Bad("KeylockSetDryRun", {"keylock", "set", "--lock", "Call", "--se", "on", "--dry-run"},
                        "--dry-run"));
    {
        ParseCase c = Run("Exec", {"exec", "0", "0=1", "1-2=0x1234"}, Subcommand::Exec);
        c.commandId = 0;
        c.assignments = {"0=1", "1-2=0x1234"};
        cases.push_back(c);
    }
    // Numbers are decimal or 0x hex, as the fields are: a leading zero makes no octal.
    const struct {
        const char* name;
        Words words;
        int32_t variant;
        int32_t index;
        int32_t commandId;
    } numbers[] = {
        {"ExecLeadingZero", {"exec", "040"}, 1, 0, 40},
        {"ExecZeroEight", {"exec", "08"}, 1, 0, 8},
        {"ExecHex", {"exec", "0x0F"}, 1, 0, 15},
        {"IndexLeadingZero", {"--index", "010", "exec", "2"}, 1, 10, 2},
        {"IndexHex", {"--index", "0x10", "exec", "2"}, 1, 16, 2},
        {"VariantHexAndLeadingZero", {"--variant", "0x2", "--index", "00", "exec", "2"}, 2, 0, 2},
    };
    for (const auto& n : numbers) {
        ParseCase c = Run(n.name, n.words, Subcommand::Exec);
        c.variant = n.variant;
        // variantGiven is derived from the value. This holds only because no row here spells
        // --variant 1 explicitly.
        c.variantGiven = n.variant != 1;
        c.index = n.index;
        c.commandId = n.commandId;
        cases.push_back(c);
    }
    {
        ParseCase c = Run("ReadBlock", {"read-block", "out.bin", "--address", "0x100", "--count", "32"},
                          Subcommand::ReadBlock);
        // Without --function, read-block takes its 0800 read command, and selector stays 0.
        c.blockCommand = SESSION_CMD_BLOCK_READ_0800;
        c.address = 0x100;
        c.count = 32;
        c.file = "out.bin";
        cases.push_back(c);
    }
    {
        // A rooted path is a file name on every system, never an option.
        ParseCase c = Run("ReadBlockRootedPath", {"read-block", "/dumps/out.bin", "--address", "0", "--count", "1"},
                          Subcommand::ReadBlock);
        c.blockCommand = SESSION_CMD_BLOCK_READ_0800;
        c.count = 1;
        c.file = "/dumps/out.bin";
        cases.push_back(c);
    }
    {
        // --function takes bare hex digits, here 0E05, and picks that write command; --selector
        // 0xff is 255.
        ParseCase c = Run("WriteBlockOtherFunction",
                          {"write-block", "in.bin", "--address", "16", "--function", "0E05", "--selector", "0xff"},
                          Subcommand::WriteBlock);
        c.blockCommand = SESSION_CMD_BLOCK_WRITE_0E05;
        c.address = 16;
        c.selector = 255;
        c.file = "in.bin";
        cases.push_back(c);
    }
    cases.push_back(Run("Raw", {"raw", "02 36 00 00 00 00 00 00"}, Subcommand::Raw));

    cases.push_back(Bad("NoSubcommand", {}));
    cases.push_back(Bad("UnknownSubcommand", {"status"}));
    cases.push_back(Bad("ExtraWord", {"list", "extra"}));
    // --variant accepts only 1 or 2, in decimal or 0x hex.
    cases.push_back(Bad("VariantThree", {"--variant", "3", "list"}));
    cases.push_back(Bad("VariantZero", {"--variant", "0", "list"}, "--variant: '0' is not 1 or 2"));
    cases.push_back(Bad("VariantOctal", {"--variant", "0o2", "list"}, "--variant: '0o2' is not 1 or 2"));
    // --index covers 0 to 2147483647, the non-negative int32 range; IndexPast31Bits tries one past
    // it.
    cases.push_back(Bad("NegativeIndex", {"--index", "-1", "list"},
                        "--index: '-1' is not a number from 0 to 2147483647"));
    cases.push_back(Bad("BinaryIndex", {"--index", "0b1", "list"},
                        "--index: '0b1' is not a number from 0 to 2147483647"));
    cases.push_back(Bad("IndexPast31Bits", {"--index", "2147483648", "list"}, "0 to 2147483647"));
    cases.push_back(Bad("KeylockAlone", {"keylock"}));
    // Key names must match in case.
    cases.push_back(Bad("KeyInOtherCase", {"keylock", "set", "--lock", "call", "--se", "on"}));
    cases.push_back(Bad("UnknownKey", {"keylock", "apply", "--lock", "Volume", "--se", "on"}));
    // An empty word (an empty variable in a script) is no key, and does not mean "none".
    cases.push_back(Bad("EmptyKey", {"keylock", "set", "--lock", "", "--se", "on"}, "an empty word is not a key"));
    cases.push_back(Bad("EmptyKeyBesideAKey", {"keylock", "apply", "--lock", "Call", "", "--se", "off"},
                        "an empty word is not a key"));
    cases.push_back(Bad("EmptyKeyAfterEquals", {"keylock", "set", "--lock=", "--se", "on"}, "an empty word"));
    cases.push_back(Bad("SeMissing", {"keylock", "set", "--lock", "Call"}));
    cases.push_back(Bad("LockMissing", {"keylock", "apply", "--se", "on"}));
    // --se takes only the lower-case words.
    cases.push_back(Bad("SeInCapitals", {"keylock", "set", "--lock", "Call", "--se", "ON"}));
    cases.push_back(Bad("ExecKeyLock", {"exec", "30"}));
    // --fields is refused for any ID outside the catalogue, whether it has its own subcommand (29)
    // or no command at all (27).
    cases.push_back(Bad("ExecFieldsOfKeyLock", {"exec", "29", "--fields"}, "command 29 is not a catalogue command"));
    cases.push_back(Bad("ExecFieldsOfNoSuchId", {"exec", "--fields", "27"}, "command 27 is not a catalogue command"));
    cases.push_back(Bad("ExecNoSuchId", {"exec", "27"}));
    // The ID is parsed against 0 to 82 before any table lookup, so past-range, negative and
    // malformed IDs give the same message.
    cases.push_back(Bad("ExecPastTheTable", {"exec", "83"}, "ID: '83' is not a number from 0 to 82"));
    cases.push_back(Bad("ExecNegative", {"exec", "-1"}, "ID: '-1' is not a number from 0 to 82"));
    cases.push_back(Bad("ExecNotANumber", {"exec", "1x"}, "ID: '1x' is not a number from 0 to 82"));
    // 82, 52 and 30 are within range but are not exec commands, which IsExecCommand confirms
    // below.
    cases.push_back(Bad("ExecRaw", {"exec", "82"}));
    cases.push_back(Bad("ExecBlockTransfer", {"exec", "52"}));
    cases.push_back(Bad("ReadBlockWithoutCount", {"read-block", "f", "--address", "0x100"}));
    // 0x100000000 is one past the 32-bit range.
    cases.push_back(Bad("AddressPast32Bits", {"read-block", "f", "--address", "0x100000000", "--count", "1"}));
    cases.push_back(Bad("AddressNotANumber", {"write-block", "f", "--address", "12k"}));
    // An empty word (an empty variable in a script) is no number, and does not mean "not given".
    cases.push_back(Bad("EmptyCountOfRead", {"read-block", "f", "--address", "1", "--count", ""},
                        "--count: '' is not a number"));
    cases.push_back(Bad("EmptyCountOfWrite", {"write-block", "f", "--address", "1", "--count", ""},
                        "--count: '' is not a number"));
    cases.push_back(Bad("EmptySelector", {"write-block", "f", "--address", "1", "--selector", ""},
                        "--selector: '' is not a number"));
    cases.push_back(Bad("EmptyTarget", {"read-block", "f", "--address", "1", "--count", "1", "--target", ""},
                        "--target: '' is not a number"));
    // --selector is one byte, so 256 is refused.
    cases.push_back(Bad("SelectorPastAByte", {"write-block", "f", "--address", "1", "--selector", "256"}));
    // A function the tool does not know, such as 0801, is a usage error rather than something sent
    // to the device.
    cases.push_back(Bad("UnknownFunction", {"read-block", "f", "--address", "1", "--count", "1", "--function", "0801"}));
    cases.push_back(Bad("RawWithoutBytes", {"raw"}));
    // Options are spelled the same on every system: no "/json".
    cases.push_back(Bad("SlashOption", {"/json", "list"}));
    return cases;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesTheOutcomeAndOptions) {
    const ParseCase& c = GetParam();
    // Starts from the options' default construction; the parser fills what the words give.
    azk_SDeviceCommandOptions options;
    const azk_SParseResult result = ParseDeviceCommand(c.words, options);
    ASSERT_EQ(result.outcome, c.outcome) << result.text;
    if (c.outcome != ParseOutcome::Run) {
        EXPECT_FALSE(result.text.empty());
        EXPECT_NE(result.text.find(c.message), std::string::npos) << result.text;
        return;
    }
    EXPECT_EQ(options.subcommand, c.subcommand);
    EXPECT_EQ(options.variant, c.variant);
    EXPECT_EQ(options.variantGiven, c.variantGiven);
    EXPECT_EQ(options.index, c.index);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.lockKeys, c.lockKeys);
    EXPECT_EQ(options.seOn, c.seOn);
    EXPECT_EQ(options.dryRun, c.dryRun);
    // commandId and assignments are compared only for Exec, so the defaults -1 and {} are not
    // imposed on other subcommands.
    if (c.subcommand == Subcommand::Exec) {
        EXPECT_EQ(options.commandId, c.commandId);
        EXPECT_EQ(options.assignments, c.assignments);
    }
    EXPECT_EQ(options.blockCommand, c.blockCommand);
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.count, c.count);
    EXPECT_EQ(options.selector, c.selector);
    EXPECT_EQ(options.file, c.file);
}

INSTANTIATE_TEST_SUITE_P(Words, ParseTest, ::testing::ValuesIn(ParseCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DeviceCommandMainTest, HelpListsEveryExitStatus) {
    std::ostringstream out, err;
    EXPECT_EQ(DeviceCommandMain({"--help"}, out, err, false), kExitOk);
    for (int status : {kExitOk, kExitUsage, kExitNoDevice, kExitDeviceStatus, kExitNoAnswer, kExitBadAnswer,
                       kExitRefused, kExitFile}) {
        // Each status must open its own line of the help, indented two spaces and followed by two,
        // for example "\n  8  ".
        EXPECT_NE(out.str().find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    }
}

// Every spelling of the flag the parser takes for it asks for JSON, also
// when the words cannot be parsed; one that turns it off does not.
TEST(DeviceCommandMainTest, UsageErrorIsJsonWithJson) {
    const struct {
        // A null flag means the words go without any json option.
        const char* flag;  // null: none
        bool json;
    } cases[] = {{"--json", true},         {"--json=true", true},   {"--json=1", true}, {"--json=on", true},
                 {"--json=false", false}, {"--json=0", false},     {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag == nullptr ? "no flag" : c.flag);
        // The words lack --se, so every row is a usage error.
        Words words = {"keylock", "set", "--lock", "Call"};
        if (c.flag != nullptr) words.insert(words.begin(), c.flag);
        std::ostringstream out, err;
        EXPECT_EQ(DeviceCommandMain(words, out, err, false), kExitUsage);
        // Without JSON, standard output stays empty and the reason goes to standard error; with
        // JSON, standard error stays empty instead.
        if (!c.json) {
            EXPECT_TRUE(out.str().empty());
            EXPECT_NE(err.str().find("--se is required"), std::string::npos) << err.str();
            continue;
        }
        const nlohmann::json json = nlohmann::json::parse(out.str());
        EXPECT_EQ(json["ok"], false);
        // The JSON form carries the PARAMETER result code and the usage exit status.
        EXPECT_EQ(json["error"]["result"], SESSION_RESULT_PARAMETER);
        EXPECT_EQ(json["error"]["name"], "PARAMETER");
        EXPECT_EQ(json["exitStatus"], kExitUsage);
        EXPECT_TRUE(err.str().empty());
    }
}

TEST(DeviceCommandMainTest, UsageErrorGoesToStandardErrorWithoutJson) {
    std::ostringstream out, err;
    EXPECT_EQ(DeviceCommandMain({"keylock", "set", "--se", "on"}, out, err, false), kExitUsage);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("--lock"), std::string::npos) << err.str();
}

// A stream buffer that takes nothing, as standard output on a full disk.
class RefusingBuffer : public std::streambuf {
protected:
    // No put area is ever set, so every character reaches overflow, which refuses it; the ostream
    // then sets badbit, as on a full disk.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(DeviceCommandMainTest, OutputThatCannotBeWrittenIsAFailure) {
    // --help and --fields would otherwise exit 0, so the failed write turns them into kExitFile.
    // The usage failure keeps kExitUsage yet still reports the output it could not write.
    const struct {
        Words words;
        int exitStatus;
    } cases[] = {
        {{"--help"}, kExitFile},
        {{"exec", "6", "--fields"}, kExitFile},
        {{"--json", "keylock", "set", "--lock", "Call"}, kExitUsage},  // a failure keeps its own status
    };
    for (const auto& c : cases) {
        RefusingBuffer refusing;
        std::ostream out(&refusing);
        std::ostringstream err;
        // c.words[0] names the failing row.
        EXPECT_EQ(DeviceCommandMain(c.words, out, err, false), c.exitStatus) << c.words[0];
        EXPECT_NE(err.str().find("DeviceCommand: cannot write standard output\n"), std::string::npos) << err.str();
    }
    // A writable stream gives success and nothing on standard error.
    std::ostringstream out, err;
    EXPECT_EQ(DeviceCommandMain({"--help"}, out, err, false), kExitOk);
    EXPECT_TRUE(err.str().empty()) << err.str();
}

// What is wrong with the words or the files is told as such, whether a device
// is there or not: no device is opened here (this suite has no platform), so
// a check left until after the open would report "no session" (3) instead.
// The JSON document names the subcommand the words got as far as.
TEST(DeviceCommandMainTest, ArgumentsAreCheckedBeforeADeviceIsOpened) {
    namespace fs = std::filesystem;
    // A random suffix keeps repeated or parallel runs from sharing a folder.
    const fs::path dir = fs::temp_directory_path() / ("devcmd-args-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir));
    const std::string small = (dir / "small.bin").u8string();
    const std::string missing = (dir / "missing.bin").u8string();
    const std::string notMade = (dir / "not-made.bin").u8string();
    const std::string noFolder = (dir / "no-folder" / "x.bin").u8string();
    // Writes the 4-byte file used by the count and address checks below, through the tool's own
    // OpenFile.
    std::FILE* file = OpenFile(small, "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite("abcd", 1, 4, file), 4u);
    ASSERT_EQ(std::fclose(file), 0);
    const std::string cannotOpen = "cannot open '" + missing + "': " + std::strerror(ENOENT);
    // The address checks add the byte count to the start. 0xFFFFFFF0 + 17 = 0x100000001, and
    // 0xFFFFFFFE plus the file's 4 bytes = 0x100000002, both past 32 bits. command is compared
    // through value("command", ""), so a document without that key matches "".
    const struct {
        Words words;
        int exitStatus;
        std::string message;
        const char* command;  // in the JSON document; "" for none
    } cases[] = {
        {{"raw", "zz"}, kExitUsage, "the message is not hex bytes", "raw"},
        {{"raw", "02 36"}, kExitUsage, "the message needs its 8 header bytes", "raw"},
        {{"raw", "02 36 00 00 00 00 01 00"}, kExitUsage, "the header's length says 9 message bytes, 8 were given",
         "raw"},
        {{"read-block", notMade, "--address", "0xFFFFFFF0", "--count", "17"}, kExitUsage, "32-bit address space",
         "read-block"},
        {{"read-block", noFolder, "--address", "0", "--count", "4"}, kExitFile,
         "cannot create '" + noFolder + "': " + std::strerror(ENOENT), "read-block"},
        // A folder: "cannot write" here, where Windows may already refuse to create it.
        {{"read-block", dir.u8string(), "--address", "0", "--count", "4"}, kExitFile, "'" + dir.u8string() + "': ",
         "read-block"},
        {{"write-block", missing, "--address", "0"}, kExitFile, cannotOpen, "write-block"},
        // A folder, even when no byte of it is to be read.
        {{"write-block", dir.u8string(), "--address", "0", "--count", "0"}, kExitFile, "'" + dir.u8string() + "': ",
         "write-block"},
        {{"write-block", small, "--address", "0", "--count", "5"}, kExitUsage, "holds 4 bytes, fewer than --count 5",
         "write-block"},
        {{"write-block", small, "--address", "0xFFFFFFFE"}, kExitUsage, "32-bit address space", "write-block"},
        {{"bogus"}, kExitUsage, "unknown subcommand 'bogus'", ""},
        {{"keylock", "bogus"}, kExitUsage, "unknown subcommand 'bogus'", "keylock"},
        {{"keylock", "set", "--lock", "Foo", "--se", "on"}, kExitUsage, "Foo not in", "keylock set"},
        {{"exec", "15", "nope=1"}, kExitUsage, "no input field 'nope'", "exec"},
    };
    // Each row runs twice: in text form the message is looked for on standard error, in JSON form
    // on standard output.
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            Words words = c.words;
            if (json) words.insert(words.begin(), "--json");
            // The trace names the subcommand word, which moves to index 1 when --json is put in
            // front.
            SCOPED_TRACE(words[json ? 1 : 0] + (json ? " --json" : ""));
            std::ostringstream out, err;
            EXPECT_EQ(DeviceCommandMain(words, out, err, false), c.exitStatus);
            if (json) {
                const nlohmann::json document = nlohmann::json::parse(out.str());
                EXPECT_NE(document["error"]["message"].get<std::string>().find(c.message), std::string::npos)
                    << out.str();
                EXPECT_EQ(document["exitStatus"], c.exitStatus);
                EXPECT_EQ(document.value("command", ""), c.command) << out.str();
            } else {
                EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
            }
        }
    }
    // The address check on notMade refused the run before any file was created.
    EXPECT_FALSE(fs::exists(notMade));
    // A file read-block can make is made, and removed again when no device answers.
    std::ostringstream out, err;
    // These arguments are valid, so the tool creates notMade, finds no device (kExitNoDevice), and
    // removes the file again.
    EXPECT_EQ(DeviceCommandMain({"read-block", notMade, "--address", "0", "--count", "4"}, out, err, false),
              kExitNoDevice);
    EXPECT_FALSE(fs::exists(notMade));
    fs::remove_all(dir);
}

// --------------------------------------------------------------- helpers

TEST(LockMaskTest, EachKeyClearsItsOwnBit) {
    // Each listed key clears one bit of 0x7F; Call, for instance, clears 0x02 (0x7F becomes 0x7D).
    // The six-key row leaves only 0x20, a bit no key clears. A duplicate clears its bit once, and
    // one unknown name, even a case variant, fails the whole list.
    const struct {
        Words keys;
        bool ok;
        uint16_t mask;
    } cases[] = {
        {{}, true, 0x007F},
        {{"Call"}, true, 0x007D},
        {{"Bluetooth", "VolUp", "SpMute"}, true, 0x002E},
        {{"Bluetooth", "Call", "MicMute", "VolDown", "VolUp", "SpMute"}, true, 0x0020},
        {{"Call", "Call"}, true, 0x007D},
        {{"Call", "call"}, false, 0},
    };
    for (const auto& c : cases) {
        uint16_t mask = 0;
        // The mask is compared only on success.
        EXPECT_EQ(LockMaskOf(c.keys, mask), c.ok);
        if (c.ok) {
            EXPECT_EQ(mask, c.mask) << ::testing::PrintToString(c.keys);
        }
    }
}

TEST(NumberTest, DecimalAndHexWithinTheLimit) {
    // The max is inclusive. Only 0x or 0X hex or plain decimal digits are taken, with no sign or
    // space. Leading zeros of any length stay decimal, and a value past uint64 is refused rather
    // than wrapped.
    const struct {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 255, true, 0},          {"255", 255, true, 255},       {"256", 255, false, 0},
        {"0xff", 255, true, 255},     {"0XFF", 255, true, 255},      {"0x100", 255, false, 0},
        {"0xFFFFFFFF", 0xFFFFFFFFu, true, 0xFFFFFFFFu},            {"4294967296", 0xFFFFFFFFu, false, 0},
        {"", 255, false, 0},          {"0x", 255, false, 0},         {"-1", 255, false, 0},
        {"+1", 255, false, 0},        {" 1", 255, false, 0},         {"12a", 255, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"000000000000000000000000010", 82, true, 10},               {"0x000000000000000000000000A", 82, true, 10},
        {"2", 2, true, 2},            {"3", 2, false, 0},            {"0x3", 2, false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is preset so the check below reads a value the call set.
        uint64_t value = 12345;
        EXPECT_EQ(ParseNumber(c.text, c.max, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(PrintableTextTest, ControlsAndBytesThatAreNotUtf8AreEscaped) {
    // Valid UTF-8 stays as it is, including U+00A0. C0 controls, DEL, C1 controls and every byte
    // of a malformed, overlong, surrogate or out-of-range sequence become \xHH with upper-case
    // digits, and a backslash is doubled.
    const struct {
        const char* text;
        const char* printable;
    } cases[] = {
        {"Room 12", "Room 12"},
        {"K\xC3\xA4se \xE3\x83\x86 \xF0\x9F\x98\x80", "K\xC3\xA4se \xE3\x83\x86 \xF0\x9F\x98\x80"},
        {"a\x1B[2Jb", "a\\x1B[2Jb"},                  // an escape sequence
        {"tab\tline\r\n", "tab\\x09line\\x0D\\x0A"},
        {"\x7F", "\\x7F"},
        {"back\\slash", "back\\\\slash"},             // what \x1B would look like, told apart
        {"\xC2\x9B" "1m", "\\xC2\\x9B1m"},             // U+009B, the C1 control sequence introducer
        {"\xC2\xA0", "\xC2\xA0"},                     // U+00A0 is text
        {"\xC3", "\\xC3"},                             // a sequence cut short
        {"\xC3(", "\\xC3("},
        {"\x80x", "\\x80x"},                           // a continuation byte alone
        {"\xC0\xAF", "\\xC0\\xAF"},                    // an overlong form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xFF\xFE", "\\xFF\\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrintableText(c.text), c.printable) << ::testing::PrintToString(std::string(c.text));
    }
}

TEST(HexBytesTest, PairsOfDigitsWithOptionalSeparators) {
    // Bytes are pairs of hex digits, with optional ' ', ':' or ',' between pairs. Empty text gives
    // no bytes. A lone digit, a pair split by a separator, a non-hex digit or a 0x prefix is
    // refused.
    const struct {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"02 36 00 ff", true, {0x02, 0x36, 0x00, 0xFF}},
        {"0236:00,FF", true, {0x02, 0x36, 0x00, 0xFF}},
        {"", true, {}},
        {"0 2", false, {}},
        {"023", false, {}},
        {"0g", false, {}},
        {"0x02", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(ParseHexBytes(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// --------------------------------------------------------------- files

// A file named in UTF-8, out of any one ANSI code page (Greek and Japanese
// letters): the file of that very name is written, read and removed.
#ifndef _WIN32
TEST(UnusableReasonTest, PermissionDeniedNamesTheUdevRuleForANodeOnly) {
    // Only the state and the path matter here. A hidraw path gets the udev advice; a vhid socket
    // path gets the socket-owner reason and no mention of udev.
    SessionDeviceInfo device{};
    device.state = SESSION_DEVICE_PERMISSION_DENIED;
    std::snprintf(device.path, sizeof device.path, "%s", "hidraw:hidraw3");
    EXPECT_NE(UnusableReason(device).find("the udev rule is missing"), std::string::npos);
    std::snprintf(device.path, sizeof device.path, "%s", "vhid:/run/user/1000/azk-vhid/dev00.sock");
    const std::string reason = UnusableReason(device);
    EXPECT_EQ(reason.find("udev"), std::string::npos) << reason;
    EXPECT_NE(reason.find("the socket belongs to another user"), std::string::npos) << reason;
}
#endif

TEST(DeviceCommandFiles, AUtf8NameNamesThatFile) {
    // The name holds a Greek alpha and a katakana letter, with a random suffix so runs do not
    // collide.
    const std::string name = u8"devcmd-\u03b1\u30c6-" + std::to_string(std::random_device{}()) + ".bin";
    // u8path turns the UTF-8 name into the native path, so native is the file as the system sees
    // it.
    const std::filesystem::path native = std::filesystem::temp_directory_path() / std::filesystem::u8path(name);
    const std::string path = native.u8string();

    std::FILE* file = OpenFile(path, "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite("abc", 1, 3, file), 3u);
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_TRUE(std::filesystem::exists(native)) << path;
    EXPECT_EQ(std::filesystem::file_size(native), 3u);

    file = OpenFile(path, "rb");
    ASSERT_NE(file, nullptr) << path;
    char text[4] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 3u);
    EXPECT_STREQ(text, "abc");
    std::fclose(file);

    RemoveFile(path);
    EXPECT_FALSE(std::filesystem::exists(native)) << path;
    // Removing a name that no longer exists must neither fail nor throw.
    RemoveFile(path);  // no longer there: nothing happens
}

// A new file is created only where nothing of its name is; only a regular
// file is removed.
TEST(DeviceCommandFiles, ANewFileIsMadeOnlyWhereNothingIsAndOnlyAFileIsRemoved) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("devcmd-files-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directories(dir / "folder"));
    const std::string file = (dir / "file.bin").u8string();

    // CreateNewFile refuses a taken name with errno EEXIST and leaves the file's 3 bytes as they
    // were.
    std::FILE* created = CreateNewFile(file);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(std::fwrite("abc", 1, 3, created), 3u);
    ASSERT_EQ(std::fclose(created), 0);
    // errno is cleared first, so the check shows that this call set it.
    errno = 0;
    EXPECT_EQ(CreateNewFile(file), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fs::file_size(dir / "file.bin"), 3u);

    // Neither a folder nor a symlink is removed; only the regular file goes.
    RemoveFile((dir / "folder").u8string());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
#ifndef _WIN32
    fs::create_symlink("file.bin", dir / "link.bin");
    RemoveFile((dir / "link.bin").u8string());
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
#endif
    RemoveFile(file);
    EXPECT_FALSE(fs::exists(dir / "file.bin"));
    fs::remove_all(dir);
}

// A scratch file gives back what was written to it.
TEST(DeviceCommandFiles, AScratchFileGivesBackWhatWasWritten) {
    std::FILE* scratch = OpenScratchFile();
    ASSERT_NE(scratch, nullptr);
    const std::string bytes(10000, '\x5A');
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), scratch), bytes.size());
    std::rewind(scratch);
    // The buffer is one byte longer than what was written, so a read of exactly 10000 bytes shows
    // nothing extra came back.
    std::string back(bytes.size() + 1, '\0');
    EXPECT_EQ(std::fread(&back[0], 1, back.size(), scratch), bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(std::fclose(scratch), 0);
}

#ifdef _WIN32
// A name that is not UTF-8 names no file Windows can spell.
TEST(DeviceCommandFiles, ANameThatIsNotUtf8OpensNothing) {
    // \xff\xfe is not valid UTF-8.
    const std::string path = (std::filesystem::temp_directory_path() / "devcmd-").u8string() + "\xff\xfe.bin";
    EXPECT_EQ(OpenFile(path, "wb"), nullptr);
    RemoveFile(path);
}
#endif

// --------------------------------------------------------------- exec fields

TEST(ExecFieldsTest, InputsLandAtTheirBlockBytes) {
    SessionParamBlock block;
    std::vector<uint8_t> buffer;
    std::string error;
    // Multi-byte fields are stored low byte first, so 0x1234 puts 0x34 in byte 1 and 0x12 in byte
    // 2; target goes to SESSION_BLOCK_TARGET.
    ASSERT_TRUE(PrepareExec(0, {"0=1", "1-2=0x1234", "3=5", "target=2"}, block, buffer, error)) << error;
    EXPECT_EQ(block.bytes[0], 1);
    EXPECT_EQ(block.bytes[1], 0x34);
    EXPECT_EQ(block.bytes[2], 0x12);
    EXPECT_EQ(block.bytes[3], 5);
    EXPECT_EQ(block.bytes[SESSION_BLOCK_TARGET], 2);
    // block was never initialised, so these zeros show that PrepareExec clears the bytes between
    // the last field and the target.
    for (int i = 4; i < SESSION_BLOCK_TARGET; ++i) EXPECT_EQ(block.bytes[i], 0) << i;

    // The same block and buffer are reused. Command 57's 4-7 field stores 0x00ABCDEF low byte
    // first: 0xEF in byte 4, 0xAB in byte 6.
    ASSERT_TRUE(PrepareExec(57, {"4-7=0x00ABCDEF"}, block, buffer, error)) << error;
    EXPECT_EQ(block.bytes[4], 0xEF);
    EXPECT_EQ(block.bytes[6], 0xAB);

    ASSERT_TRUE(PrepareExec(25, {"0-19=room 12"}, block, buffer, error)) << error;
    // The block is read as a C string, so the text must be followed by a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.bytes)), "room 12");

    ASSERT_TRUE(PrepareExec(59, {"data=01 02 03"}, block, buffer, error)) << error;
    // For command 59 the count goes to SESSION_DATA_COUNT and the bytes from SESSION_DATA_BYTES,
    // so the third byte is 03.
    EXPECT_EQ(block.bytes[SESSION_DATA_COUNT], 3);
    EXPECT_EQ(block.bytes[SESSION_DATA_BYTES + 2], 3);

    // Command 61's data is not put in the block. It is copied into buffer, and the block gets its
    // count and a pointer to buffer's data, so buffer must outlive the request.
    ASSERT_TRUE(PrepareExec(61, {"0=7", "1=2", "data=aa bb"}, block, buffer, error)) << error;
    EXPECT_EQ(block.bytes[SESSION_SHORT_COUNT], 2);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0xAA, 0xBB}));
    void* pointer = nullptr;
    // memcpy reads the pointer out of the byte array at whatever alignment its offset has.
    std::memcpy(&pointer, block.bytes + SESSION_SHORT_BUFFER, sizeof pointer);
    EXPECT_EQ(pointer, buffer.data());
}

TEST(ExecFieldsTest, BadInputsAreRefusedWithTheReason) {
    const struct {
        int32_t id;
        Words words;
        const char* reason;  // a piece of the message
    } cases[] = {
        {0, {"7=1"}, "no input field '7'"},
        {0, {"0=1", "0=2"}, "twice"},
        {0, {"0=256"}, "0 to 255"},
        {0, {"1-2=0x10000"}, "0 to 65535"},
        {0, {"0"}, "FIELD=VALUE"},
        {42, {"target=1"}, "no input field 'target'"},  // 42 always sends target 0
        {25, {"0-19=" + std::string(21, 'x')}, "at most 20 bytes"},
        {76, {"1-16=00"}, "no input field"},
        {59, {"data=" + std::string(79 * 2, '0')}, "at most 78"},
        {61, {"0=1"}, "needs data"},
        {61, {"data=" + std::string(256 * 2, '0')}, "at most 255"},
        {2, {"target=300"}, "0 to 255"},
        {57, {"4-7=0x1000000"}, "0 to 16777215"},  // 57 sends the low three bytes of 4-7 alone
    };
    for (const auto& c : cases) {
        SessionParamBlock block;
        std::vector<uint8_t> buffer;
        std::string error;
        // Each row gets a fresh block and buffer.
        EXPECT_FALSE(PrepareExec(c.id, c.words, block, buffer, error)) << c.id;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.id << ": " << error;
    }
}

TEST(ExecFieldsTest, ResultsAreNamedNumbersTextsAndBytes) {
    SessionParamBlock block{};
    // Bytes 0 to 16 become 0x10 to 0x20.
    for (int i = 0; i < 17; ++i) block.bytes[i] = static_cast<uint8_t>(0x10 + i);
    const std::vector<ExecValue> values = ExecResults(70, block, {});
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, "0-7");
    EXPECT_TRUE(values[0].isBytes);
    EXPECT_EQ(values[0].text, "10 11 12 13 14 15 16 17");
    EXPECT_EQ(values[1].name, "8-9");
    // Field 8-9 reads 0x18 and 0x19 low byte first, giving 0x1918, and reports a size of 2 bytes.
    EXPECT_EQ(values[1].number, 0x1918u);
    EXPECT_EQ(values[1].size, 2);
    EXPECT_EQ(values[2].name, "11-14");
    EXPECT_EQ(values[2].number, 0x1E1D1C1Bu);  // byte 10 is not part of any field
    // The last field, bytes 15 and 16 (0x1F, 0x20), gives 0x201F.
    EXPECT_EQ(values[3].number, 0x201Fu);

    SessionParamBlock text{};
    std::memcpy(text.bytes, "abc\0def", 7);  // the text ends at its first NUL
    std::memcpy(text.bytes + 41, "v1.2", 4);
    // Command 5's first field is the 40-byte text 0-39; its second starts at byte 41.
    const std::vector<ExecValue> texts = ExecResults(5, text, {});
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(texts[0].isText);
    EXPECT_EQ(texts[0].name, "0-39");
    EXPECT_EQ(texts[0].text, "abc");
    EXPECT_EQ(texts[1].text, "v1.2");  // four bytes without a NUL in the field
}

TEST(ExecFieldsTest, EveryExecCommandHasAFieldList) {
    for (int32_t id = 0; id <= 82; ++id) {
        // These 11 IDs are the ones IsExecCommand must refuse. Every other ID from 0 to 82 must
        // have a field list holding "input:".
        const bool own = id == 27 || id == 29 || id == 30 || id == 64 || id == 82 || id == 51 || id == 52 ||
                         id == 55 || id == 56 || id == 77 || id == 78;
        EXPECT_EQ(IsExecCommand(id), !own) << id;
        if (!own) {
            EXPECT_NE(ExecFieldsText(id).find("input:"), std::string::npos) << id;
        }
    }
}

// With --json the field list is a JSON document as well (a script parses
// every output of the tool alike), holding what the text lists.
TEST(ExecFieldsTest, TheFieldListIsJsonWithJson) {
    const struct {
        // input and output alternate name and kind, so pair i is want[2 * i] and want[2 * i + 1].
        int32_t id;
        Words input;
        Words output;
    } cases[] = {
        {6, {"0", "8-bit number", "target", "8-bit number, sent as the request's target"},
         {"4-19", "text, up to 16 bytes"}},
        {48, {"0", "8-bit number", "target", "8-bit number, sent as the request's target"},
         {"data", "1024 bytes in hex"}},
        {62, {"0", "8-bit number", "1", "8-bit number", "2", "8-bit number"},
         {"1", "8-bit number", "2", "8-bit number", "data", "field 2's count of bytes in hex"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::ostringstream out, err;
        ASSERT_EQ(DeviceCommandMain({"--json", "exec", std::to_string(c.id), "--fields"}, out, err, false), kExitOk);
        EXPECT_TRUE(err.str().empty()) << err.str();
        const nlohmann::json doc = nlohmann::json::parse(out.str());
        EXPECT_EQ(doc["ok"], true);
        EXPECT_EQ(doc["command"], "exec");
        EXPECT_EQ(doc["id"], c.id);
        // The plain listing expected is rebuilt from the same pairs: "command N", then "  input:"
        // and "  output:", each followed by "    name (kind)" lines.
        std::string text = "command " + std::to_string(c.id);
        for (const bool output : {false, true}) {
            const Words& want = output ? c.output : c.input;
            const nlohmann::json& lines = doc[output ? "output" : "input"];
            // Each JSON line is one name and kind pair, so it accounts for two words.
            ASSERT_EQ(lines.size() * 2, want.size()) << out.str();
            text += output ? "\n  output:" : "\n  input:";
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i]["name"], want[2 * i]);
                EXPECT_EQ(lines[i]["kind"], want[2 * i + 1]);
                text += "\n    " + want[2 * i] + " (" + want[2 * i + 1] + ")";
            }
        }
        // The text listing is the same lines.
        std::ostringstream plain;
        // err still holds the JSON run's empty output.
        ASSERT_EQ(DeviceCommandMain({"exec", std::to_string(c.id), "--fields"}, plain, err, false), kExitOk);
        EXPECT_EQ(plain.str(), text + "\n");
    }
}

}  // namespace
}  // namespace azk::devcmd
