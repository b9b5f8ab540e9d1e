/*
 * Implements the FwUpdate command: it parses the words, then either inspects an image file without
 * a device (--check) or inspects it the same way and sends it through the session API's
 * firmware-update command. InspectImage reads the header fields itself and recomputes both CRCs
 * over a descrambled copy, but takes the verdict from azk_CFirmFile::Load, so --check and an
 * update accept the same images and the recomputed fields only explain a rejection. During the
 * transfer, progress reaches azk_CProgressDisplay through a thread-local pointer set for the life
 * of the display. Each outcome maps to its own exit status, and RunFwUpdate passes the final
 * status through StatusWithOutputChecked.
 */
#include "win/FwUpdate/FwUpdateApp.h"

#include <cstdarg>
#include <cwchar>
#include <utility>
#include <vector>

#include "session/FirmFile.h"
#include "session/SessionApi.h"
#include "support/ByteOrder.h"
#include "support/WideConsole.h"

namespace azk {
namespace {

constexpr uint32_t kBodyOffset = azk_CFirmFile::kBodyOffset;
// Width of the terminal bar in cells; Show scales 0 to 100 percent onto it.
constexpr int kBarWidth = 40;

const wchar_t kUsage[] =
    L"Usage: FwUpdate [--variant 1|2] IMAGE\n"
    L"       FwUpdate --check IMAGE\n"
    L"\n"
    L"Checks the firmware image file IMAGE and sends it to the first\n"
    L"speakerphone found: variant 1 (16-byte reports) unless --variant 2\n"
    L"selects the 64-byte one. Progress shows as a bar on a terminal, else as\n"
    L"one \"progress N%\" line per change; each failed attempt of a step prints\n"
    L"its own message.\n"
    L"\n"
    L"  --check IMAGE   check IMAGE without a device: print its kind, total\n"
    L"                  length, data CRC and header CRC and whether it is valid\n"
    L"  --variant 1|2   the device variant (default 1)\n"
    L"  --help          print this text\n"
    L"  --              what follows is IMAGE, even if it starts with '-'\n"
    L"\n"
    L"Exit status:\n"
    L"  0   the update completed (--check: the image is valid)\n"
    L"  2   bad command line\n"
    L"  3   the image file cannot be read (or is larger than 64 MiB)\n"
    L"  4   the image is malformed: size, magic, format number or total length\n"
    L"  5   a checksum of the image does not match: data CRC or header CRC\n"
    L"  6   no device found\n"
    L"  7   the device did not accept the announcement (FU_SETINFO)\n"
    L"  8   the device did not accept a transfer block (FU_FWLOAD)\n"
    L"  9   the device did not commit a transfer block or rejected the whole\n"
    L"      image (FU_WRITEFW)\n"
    L"  10  the device answered with an unexpected response header\n"
    L"  11  not enough memory to check the image\n"
    L"  12  any other failure of the session\n"
    L"  13  standard output cannot be written (a full disk, say): the update\n"
    L"      may have completed all the same\n";

// Formats into a fixed buffer of 256 units; vswprintf returns a negative count when the text does
// not fit, and then an empty string comes back instead of cut text.
std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[256];
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer);
}

// Prints the message and a hint to standard output, then yields the usage exit status.
int UsageError(const std::wstring& message) {
    WidePrintf(L"FwUpdate: %ls\nTry 'FwUpdate --help'.\n", message.c_str());
    return kFwExitUsage;
}

// The progress callback of command 64 has no context of its own: the
// display in use on this thread is found here.
class azk_CProgressDisplay;
// Points at the display that is alive on this thread, between its constructor and destructor;
// Callback does nothing while it is null, so progress reported with no display is dropped.
thread_local azk_CProgressDisplay* t_display = nullptr;

class azk_CProgressDisplay {
public:
    explicit azk_CProgressDisplay(bool terminal) : terminal_(terminal) { t_display = this; }
    ~azk_CProgressDisplay() { t_display = nullptr; }
    azk_CProgressDisplay(const azk_CProgressDisplay&) = delete;
    azk_CProgressDisplay& operator=(const azk_CProgressDisplay&) = delete;

    // Fits the session's progress callback; userValue goes unused because the display is found
    // through t_display.
    static void Callback(int32_t percent, int32_t /*userValue*/) {
        if (t_display != nullptr) t_display->Show(percent);
    }

    // A repeated percentage is dropped, so each value shows once. Without a terminal each change
    // is a line of its own; on one, \r redraws the bar in place: 37 percent fills 37*40/100 = 14
    // cells with '#' and 26 with spaces. Values outside 0 to 100 are clamped for the bar only.
    void Show(int32_t percent) {
        if (percent == last_) return;
        last_ = percent;
        if (!terminal_) {
            WidePrintf(L"progress %d%%\n", static_cast<int>(percent));
            return;
        }
        const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : static_cast<int>(percent));
        const int filled = clamped * kBarWidth / 100;
        std::wstring bar(static_cast<size_t>(filled), L'#');
        bar.append(static_cast<size_t>(kBarWidth - filled), L' ');
        WidePrintf(L"\r[%ls] %3d%%", bar.c_str(), clamped);
        lineOpen_ = true;
    }

    // Whether anything was reported (21 comes once FU_SETINFO succeeded).
    bool Reported() const { return last_ >= 0; }

    // Ends the bar's line after a completed update. A failed one has just
    // printed its messages, which end their own lines.
    void Finish(bool completed) {
        // lineOpen_ is reset either way, so a second Finish adds no further newline.
        if (lineOpen_ && completed) WidePrintf(L"\n");
        lineOpen_ = false;
    }

private:
    const bool terminal_;
    // -1 until the first report, so any first percentage, 0 included, is shown and makes Reported
    // true.
    int32_t last_ = -1;
    bool lineOpen_ = false;
};

// Names for the kinds Load reports; any other value, negative ones included, prints as unknown.
const wchar_t* KindName(int32_t kind) {
    switch (kind) {
    case 0: return L"FWUP";
    case 1: return L"UASP";
    case 2: return L"DSPA";
    default: return L"unknown";
    }
}

// The kind code printed by --check: kinds 0 and 1 keep their number, kind 2 becomes 3 and any
// other value passes unchanged.
int KindCode(int32_t kind) { return kind == 2 ? 3 : kind; }

// Prints the read error itself, with the file named through PrintableName, so callers only pick
// the exit status.
bool ReadImage(const azk_SToolArgument& file, std::vector<uint8_t>& image) {
    std::wstring error;
    if (!ReadWholeFile(file.path, kMaxToolFileBytes, image, error)) {
        WidePrintf(L"FwUpdate: cannot read '%ls': %ls\n", PrintableName(file.text).c_str(), error.c_str());
        return false;
    }
    return true;
}

// Only a checksum failure and lack of memory have exits of their own; every other load failure
// counts as malformed.
int ExitOfRejection(int32_t loadResult) {
    if (loadResult == azk_CFirmFile::kLoadChecksum) return kFwExitChecksum;
    if (loadResult == azk_CFirmFile::kLoadNoMemory) return kFwExitNoMemory;
    return kFwExitMalformed;
}

// Prints each header field it could read, even for a rejected image, then the verdict.
int Check(const azk_SToolArgument& file) {
    std::vector<uint8_t> image;
    if (!ReadImage(file, image)) return kFwExitUnreadable;
    // The cast loses nothing: ReadWholeFile refuses more than kMaxToolFileBytes, 64 MiB.
    const azk_SImageInspection r = InspectImage(image.data(), static_cast<uint32_t>(image.size()));

    WidePrintf(L"file: %ls\n", PrintableName(file.text).c_str());
    WidePrintf(L"size: %lu bytes\n", static_cast<unsigned long>(r.size));
    // Without a header only the size and the rejection reason are printed.
    if (r.hasHeader) {
        if (r.kind >= 0) {
            WidePrintf(L"kind: %ls (image kind %d, kind code %d)\n", KindName(r.kind), static_cast<int>(r.kind),
                       KindCode(r.kind));
        } else {
            WidePrintf(L"kind: unknown (magic \"%ls\")\n", PrintableMagic(r.magic).c_str());
        }
        WidePrintf(L"format number: %lu\n", static_cast<unsigned long>(r.formatNumber));
        WidePrintf(L"total length: %lu bytes\n", static_cast<unsigned long>(r.totalLength));
        // No data CRC was computed when the total length did not fit the file, so only the stored
        // value is shown.
        if (!r.dataCrcComputed) {
            WidePrintf(L"data CRC: 0x%04X (not checked)\n", static_cast<unsigned>(r.dataCrcStored));
        } else if (r.dataCrc == r.dataCrcStored) {
            WidePrintf(L"data CRC: 0x%04X (valid)\n", static_cast<unsigned>(r.dataCrcStored));
        } else {
            WidePrintf(L"data CRC: 0x%04X (invalid: computed 0x%04X)\n", static_cast<unsigned>(r.dataCrcStored),
                       static_cast<unsigned>(r.dataCrc));
        }
        if (r.headerCrc == r.headerCrcStored) {
            WidePrintf(L"header CRC: 0x%04X (valid)\n", static_cast<unsigned>(r.headerCrcStored));
        } else {
            WidePrintf(L"header CRC: 0x%04X (invalid: computed 0x%04X)\n", static_cast<unsigned>(r.headerCrcStored),
                       static_cast<unsigned>(r.headerCrc));
        }
    }
    if (r.loadResult != azk_CFirmFile::kLoadOk) {
        WidePrintf(L"image rejected: %ls\n", r.reason.c_str());
        return ExitOfRejection(r.loadResult);
    }
    WidePrintf(L"image valid\n");
    return kFwExitOk;
}

// The image is inspected before any session is created, so a bad file fails without touching a
// device.
int Update(const azk_SToolArgument& file, int32_t variant, bool terminal) {
    std::vector<uint8_t> image;
    if (!ReadImage(file, image)) return kFwExitUnreadable;
    const uint32_t size = static_cast<uint32_t>(image.size());
    const azk_SImageInspection r = InspectImage(image.data(), size);
    if (r.loadResult != azk_CFirmFile::kLoadOk) {
        WidePrintf(L"FwUpdate: '%ls' is not a valid firmware image: %ls\n", PrintableName(file.text).c_str(),
                   r.reason.c_str());
        return ExitOfRejection(r.loadResult);
    }
    WidePrintf(L"firmware image: %ls (%ls, %lu bytes)\n", PrintableName(file.text).c_str(), KindName(r.kind),
               static_cast<unsigned long>(size));

    SessionHandle session = SessionCreate(variant, nullptr);
    if (session == nullptr) {
        WidePrintf(L"FwUpdate: no device found (variant %d)\n", static_cast<int>(variant));
        return kFwExitNoDevice;
    }
    WidePrintf(L"updating the device (variant %d) ...\n", static_cast<int>(variant));

    // Built before SessionExec so t_display is set while the command runs; its destructor clears
    // t_display when Update returns.
    azk_CProgressDisplay display(terminal);
    SessionFirmwareUpdateBlock block{};
    block.image = image.data();
    block.imageSize = size;
    block.progress = &azk_CProgressDisplay::Callback;
    block.userValue = 0;
    // Callback shows progress only when the session calls it on this thread, since t_display is
    // thread-local.
    const int32_t result = SessionExec(session, SESSION_CMD_FIRMWARE_UPDATE, &block, nullptr);
    // FU_SETINFO succeeded when progress 21 was reported.
    const bool announced = display.Reported();
    display.Finish(result == SESSION_RESULT_OK);
    // The session is freed before the result is reported; the switch below uses only `result` and
    // `announced`.
    SessionFree(session);

    switch (result) {
    case SESSION_RESULT_OK:
        WidePrintf(L"firmware update completed\n");
        return kFwExitOk;
    // One session result covers both refusals; whether any progress had been reported decides
    // which step failed and which exit follows.
    case SESSION_RESULT_FW_LOAD:
        WidePrintf(announced ? L"FwUpdate: firmware update failed: the device did not accept a transfer block "
                               L"(FU_FWLOAD) [%d]\n"
                             : L"FwUpdate: firmware update failed: the device did not accept the announcement "
                               L"(FU_SETINFO) [%d]\n",
                   static_cast<int>(result));
        return announced ? kFwExitFwLoad : kFwExitSetInfo;
    case SESSION_RESULT_FW_WRITE:
        WidePrintf(L"FwUpdate: firmware update failed: the device did not commit a transfer block "
                   L"(FU_WRITEFW) [%d]\n",
                   static_cast<int>(result));
        return kFwExitWriteFw;
    case SESSION_RESULT_BAD_RESPONSE:
        WidePrintf(L"FwUpdate: firmware update failed: the device answered with an unexpected response "
                   L"header [%d]\n",
                   static_cast<int>(result));
        return kFwExitBadAnswer;
    // The session's initialize failure is reported as lack of memory, with the same exit as a Load
    // that ran out of memory.
    case SESSION_RESULT_INITIALIZE:
        WidePrintf(L"FwUpdate: not enough memory to check the image [%d]\n", static_cast<int>(result));
        return kFwExitNoMemory;
    // Any other result, including codes not named here, gets the catch-all exit with the code
    // shown in brackets.
    default:
        WidePrintf(L"FwUpdate: firmware update failed [%d]\n", static_cast<int>(result));
        return kFwExitOther;
    }
}

}  // namespace

// Printable ASCII stays as it is, while the double quote, the backslash and every other byte
// become \xNN, so the text can sit inside quotes: bytes 'A', 'B', 0x00, '"' give AB\x00\x22.
std::wstring PrintableMagic(const uint8_t magic[4]) {
    std::wstring text;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = magic[i];
        if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
            text.push_back(static_cast<wchar_t>(b));
        } else {
            text += Format(L"\\x%02X", static_cast<unsigned>(b));
        }
    }
    return text;
}

// A null image is treated as empty. Header fields are read only when the file is longer than
// kBodyOffset, and the data CRC only when the stated total length is at least kBodyOffset, within
// the file and a multiple of 4.
azk_SImageInspection InspectImage(const uint8_t* image, uint32_t size) {
    azk_SImageInspection r;
    r.size = image == nullptr ? 0 : size;
    if (r.size > kBodyOffset) {
        r.hasHeader = true;
        for (int i = 0; i < 4; ++i) r.magic[i] = image[azk_CFirmFile::kMagicOffset + i];
        r.formatNumber = Read32(image + azk_CFirmFile::kFormatOffset);
        r.totalLength = Read32(image + azk_CFirmFile::kTotalLengthOffset);
        r.dataCrcStored = Read16(image + azk_CFirmFile::kDataCrcOffset);
        r.headerCrcStored = Read16(image + azk_CFirmFile::kHeaderCrcOffset);
        // The header CRC is computed however inconsistent the other fields are, so --check can
        // show it for any image with a header.
        r.headerCrc = azk_CFirmFile::ImageCrc16(image + azk_CFirmFile::kHeaderOffset, azk_CFirmFile::kHeaderCrcSpan, 0);
        r.totalFits = r.totalLength >= kBodyOffset && r.totalLength <= r.size && r.totalLength % 4 == 0;
        if (r.totalFits) {
            // The data CRC over a descrambled copy of prologue and body.
            std::vector<uint8_t> plain(image, image + r.totalLength);
            const uint32_t key0 = Read32(image + azk_CFirmFile::kKey0Offset);
            const uint32_t key1 = Read32(image + azk_CFirmFile::kKey1Offset);
            // Prologue and body are descrambled separately with the same keys; the bytes between
            // kPrologueSize and kBodyOffset are not descrambled and not covered by the data CRC.
            azk_CFirmFile::Descramble(plain.data(), azk_CFirmFile::kPrologueSize, key0, key1);
            azk_CFirmFile::Descramble(plain.data() + kBodyOffset, r.totalLength - kBodyOffset, key0, key1);
            // The CRC of the prologue seeds that of the body, giving one CRC over both parts in
            // sequence.
            r.dataCrc = azk_CFirmFile::ImageCrc16(plain.data(), azk_CFirmFile::kPrologueSize, 0);
            r.dataCrc = azk_CFirmFile::ImageCrc16(plain.data() + kBodyOffset, r.totalLength - kBodyOffset, r.dataCrc);
            r.dataCrcComputed = true;
        }
    }

    // The verdict is the check's own; the reason follows the order in which
    // it checks.
    azk_CFirmFile file;
    // Load gets nullptr for an empty file, also when the caller passed a non-null buffer of size
    // 0.
    r.loadResult = file.Load(r.size == 0 ? nullptr : image, r.size);
    // Taken even when loading fails; a negative kind is what Check and the reason chain treat as
    // unknown magic.
    r.kind = file.GetKind();
    if (r.loadResult == azk_CFirmFile::kLoadOk) return r;
    // The chain names the first inspected fact that disagrees; if none does, a generic text chosen
    // from the load result remains.
    if (r.loadResult == azk_CFirmFile::kLoadNoMemory) {
        r.reason = L"not enough memory to check the image";
    } else if (!r.hasHeader) {
        r.reason = Format(L"too short for a firmware image: %lu bytes, more than 560 needed",
                          static_cast<unsigned long>(r.size));
    } else if (r.kind < 0) {
        r.reason = L"unknown magic \"" + PrintableMagic(r.magic) + L"\"";
    } else if (r.formatNumber != azk_CFirmFile::kFormatNumber) {
        r.reason = Format(L"format number %lu, not 6", static_cast<unsigned long>(r.formatNumber));
    } else if (r.totalLength > r.size) {
        r.reason = Format(L"total length %lu is beyond the file's %lu bytes", static_cast<unsigned long>(r.totalLength),
                          static_cast<unsigned long>(r.size));
    } else if (r.totalLength % 4 != 0) {
        r.reason = Format(L"total length %lu is not a multiple of 4", static_cast<unsigned long>(r.totalLength));
    } else if (r.totalLength < kBodyOffset) {
        r.reason = Format(L"total length %lu leaves no room for the header", static_cast<unsigned long>(r.totalLength));
    } else if (r.dataCrcComputed && r.dataCrc != r.dataCrcStored) {
        r.reason = Format(L"data CRC mismatch: 0x%04X stored, 0x%04X computed", static_cast<unsigned>(r.dataCrcStored),
                          static_cast<unsigned>(r.dataCrc));
    } else if (r.headerCrc != r.headerCrcStored) {
        r.reason = Format(L"header CRC mismatch: 0x%04X stored, 0x%04X computed",
                          static_cast<unsigned>(r.headerCrcStored), static_cast<unsigned>(r.headerCrc));
    } else {
        r.reason = r.loadResult == azk_CFirmFile::kLoadChecksum ? L"checksum mismatch" : L"malformed image";
    }
    return r;
}

// Resets options first, so nothing from an earlier parse survives. --help or -h before -- ends
// parsing with success, whatever follows it. After --, every word, even one starting with '-', is
// the image. A repeated --variant keeps the last value. options.image points into args, which must
// outlive options.
bool ParseFwUpdateArguments(const std::vector<azk_SToolArgument>& args, azk_SFwUpdateOptions& options,
                            std::wstring& error) {
    options = azk_SFwUpdateOptions{};
    bool variantGiven = false;
    bool optionsEnded = false;
    auto fail = [&error](std::wstring message) {
        error = std::move(message);
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& word = args[i].text;
        if (!optionsEnded && (word == L"--help" || word == L"-h")) {
            options.help = true;
            return true;
        }
        if (!optionsEnded && word == L"--") {
            optionsEnded = true;
        } else if (!optionsEnded && word == L"--check") {
            options.check = true;
        } else if (!optionsEnded && word == L"--variant") {
            if (i + 1 >= args.size()) return fail(L"--variant needs a value");
            const std::wstring& value = args[++i].text;
            // Only the exact words 1 and 2 are accepted, so 02 or 1 with a sign is refused.
            if (value != L"1" && value != L"2") return fail(L"--variant: 1 or 2");
            options.variant = value == L"1" ? 1 : 2;
            variantGiven = true;
        } else if (!optionsEnded && !word.empty() && word[0] == L'-') {
            return fail(L"unknown option '" + PrintableName(word) + L"'");
        } else if (options.image != nullptr) {
            return fail(L"one image only ('" + PrintableName(options.image->text) + L"' and '" + PrintableName(word) +
                        L"')");
        } else {
            options.image = &args[i];
        }
    }
    if (options.image == nullptr) return fail(L"no image file given");
    // Tested after the loop, so the order of --check and --variant on the line does not matter.
    if (options.check && variantGiven) return fail(L"--check needs no device: --variant does not go with it");
    return true;
}

namespace {

// Help is only seen after a successful parse, so a bad word placed before --help still fails as
// usage.
int Run(const std::vector<azk_SToolArgument>& args, bool terminal) {
    azk_SFwUpdateOptions options;
    std::wstring error;
    if (!ParseFwUpdateArguments(args, options, error)) return UsageError(error);
    if (options.help) {
        WidePrintf(L"%ls", kUsage);
        return kFwExitOk;
    }
    return options.check ? Check(*options.image) : Update(*options.image, options.variant, terminal);
}

}  // namespace

// The status of the run goes to StatusWithOutputChecked with kFwExitOk and kFwExitNoOutput, the
// status the usage text gives for a standard output that cannot be written.
int RunFwUpdate(const std::vector<azk_SToolArgument>& args, bool terminal) {
    return StatusWithOutputChecked("FwUpdate", Run(args, terminal), kFwExitOk, kFwExitNoOutput);
}

}  // namespace azk
