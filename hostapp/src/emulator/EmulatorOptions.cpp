// EmulatorOptions.cpp - the DeviceEmulator command line.
#include "emulator/EmulatorOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "support/WireFormat.h"

namespace azk {
namespace {

constexpr size_t kMaxNameLength = 64;

// An unsigned number, decimal or with a 0x prefix, at most `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // Quick rejections before any parsing: empty text, text longer than 20 characters (more than
    // the longest uint64_t value in decimal), and a leading sign or space. strtoull would itself
    // skip leading spaces and accept a sign, turning "-1" into the largest value, so these are
    // refused here.
    if (text.empty() || text.size() > 20 || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // A hex prefix needs at least one digit after it (size > 2). A bare "0x" is therefore treated
    // as decimal and fails the digit check on 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    // Every character is checked before strtoull runs, so junk is refused rather than cut off. For
    // example, "12ab" fails instead of parsing as 12.
    for (char c : digits) {
        const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    // errno is cleared because strtoull only sets it on failure. ERANGE then catches 20-digit
    // decimals above 18446744073709551615, which pass the length check.
    errno = 0;
    const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    // max is inclusive: "255" with max 0xFF succeeds and "256" fails. value is written only on
    // success, so a failed parse leaves the caller's variable as it was.
    if (errno != 0 || parsed > max) return false;
    value = parsed;
    return true;
}

// A hexadecimal number, with or without 0x, at most `max`.
bool ParseHex(const std::string& text, uint64_t max, uint64_t& value) {
    // A missing prefix is added so that ParseNumber reads base 16: "ff" becomes "0xff", which is
    // 255, and "0X1F" is kept as it is. An empty text becomes "0x", which ParseNumber rejects.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return ParseNumber(prefixed ? text : "0x" + text, max, value);
}

// Only the exact texts "0" and "1" are accepted. "01" or "true" fail and leave flag untouched.
bool ParseFlag(const std::string& text, uint8_t& flag) {
    if (text == "0" || text == "1") {
        flag = static_cast<uint8_t>(text[0] - '0');
        return true;
    }
    return false;
}

// The name becomes the socket file name NAME.sock. The allowed characters exclude '/', so the name
// stays one path component, and a leading '.' is refused, which rules out ".", ".." and hidden
// files.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Empty parts are kept: "a,,b" gives "a", "", "b"; a trailing separator gives a trailing empty
// part; and "" gives one empty string. Callers therefore meet empty items and reject them as
// unknown or malformed, so "silent," is an error.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// TYPE:VALUE[@N] or CHANNEL:TEXT[@N].
bool ParseTraffic(const std::string& text, bool isText, azk_SEmulatedTraffic& traffic, std::string& error) {
    // The option name, used only to prefix error messages.
    const std::string what = isText ? "--text" : "--event";
    std::string body = text;
    // The last '@' is taken, so '@' may appear inside TEXT. "0:a@b@3" means count 3 and body
    // "0:a@b". A text that contains '@' therefore always needs a trailing @N, since "0:a@b" fails
    // on "b".
    const size_t at = body.rfind('@');
    uint64_t number = 0;
    if (at != std::string::npos) {
        // A count of 0 is refused because afterRequests 0 means "on every connection" in
        // azk_CEmulatedDevice::OnConnected.
        if (!ParseNumber(body.substr(at + 1), 0xFFFFFFFF, number) || number == 0) {
            error = what + ": the request count after '@' must be 1 or more";
            return false;
        }
        traffic.afterRequests = static_cast<uint32_t>(number);
        body.erase(at);
    }
    // The first colon splits the field from the rest, so the text may itself contain colons:
    // "2:a:b" is channel 2 with text "a:b".
    const size_t colon = body.find(':');
    if (colon == std::string::npos) {
        error = what + " '" + text + "': expected " + (isText ? "CHANNEL:TEXT" : "TYPE:VALUE");
        return false;
    }
    traffic.isText = isText;
    if (!ParseNumber(body.substr(0, colon), 0xFF, number)) {
        error = what + " '" + text + "': " + (isText ? "channel" : "type") + " must be 0 to 255";
        return false;
    }
    if (isText) {
        traffic.channel = static_cast<uint8_t>(number);
        traffic.text = body.substr(colon + 1);
        // Texts are capped at 0xFFFE bytes. An empty text after the colon is accepted.
        if (traffic.text.size() > 0xFFFE) {
            error = "--text: the text is too long";
            return false;
        }
        return true;
    }
    traffic.type = static_cast<uint8_t>(number);
    // Type 3 carries a 16-bit value and every other type an 8-bit one. "3:0x1234" is accepted,
    // while "1:256" is refused. The value is cast to uint16_t below because max never exceeds
    // 0xFFFF.
    const uint64_t max = traffic.type == 3 ? 0xFFFF : 0xFF;
    if (!ParseNumber(body.substr(colon + 1), max, number)) {
        error = "--event '" + text + "': value must be 0 to " + std::to_string(max);
        return false;
    }
    traffic.value = static_cast<uint16_t>(number);
    return true;
}

// STEP:TIMES[:STATUS] of --fw-fail (with STATUS), --fw-bad-header and
// --fw-silent (without).
bool ParseFirmwareFault(const std::string& option, const std::string& text, azk_SFirmwareFault& fault,
                        std::string& error) {
    const std::vector<std::string> parts = Split(text, ':');
    // fault.kind must be set by the caller before this call, because it decides the shape:
    // --fw-fail needs three fields and the other two options need two.
    const bool withStatus = fault.kind == azk_SFirmwareFault::Kind::Status;
    const std::string shape = withStatus ? "STEP:TIMES:STATUS" : "STEP:TIMES";
    // The field count must match exactly. "fwload:2:5" suits --fw-fail and "fwload:2" suits
    // --fw-bad-header or --fw-silent; an extra or missing field fails.
    if (parts.size() != (withStatus ? 3u : 2u)) {
        error = option + " '" + text + "': expected " + shape;
        return false;
    }
    // STEP names map to the wire function codes that the firmware receiver matches requests
    // against.
    if (parts[0] == "setinfo") {
        fault.function = wire::kFunctionSetInfo;
    } else if (parts[0] == "fwload") {
        fault.function = wire::kFunctionFwLoad;
    } else if (parts[0] == "writefw") {
        fault.function = wire::kFunctionWriteFw;
    } else {
        error = option + " '" + text + "': STEP is setinfo, fwload or writefw";
        return false;
    }
    uint64_t n = 0;
    // TIMES ranges from 1 to 0xFFFFFFFF; 0 is refused.
    if (!ParseNumber(parts[1], 0xFFFFFFFF, n) || n == 0) {
        error = option + " '" + text + "': TIMES must be 1 or more";
        return false;
    }
    fault.times = static_cast<uint32_t>(n);
    if (withStatus) {
        // STATUS ranges from 1 to 255; zero is refused.
        if (!ParseNumber(parts[2], 0xFF, n) || n == 0) {
            error = option + " '" + text + "': STATUS must be 1 to 255";
            return false;
        }
        fault.status = static_cast<uint8_t>(n);
    }
    return true;
}

}  // namespace

// An unset vendorId falls back to the compiled-in AZK_VENDOR_ID.
uint16_t azk_SDeviceDescription::VendorId() const { return vendorId.value_or(static_cast<uint16_t>(AZK_VENDOR_ID)); }

// An unset productId falls back to AZK_PRODUCT_ID, plus 1 for variant 2. An explicit --product is
// used unchanged for either variant.
uint16_t azk_SDeviceDescription::ProductId() const {
    return productId.value_or(static_cast<uint16_t>(AZK_PRODUCT_ID + (variant == 2 ? 1 : 0)));
}

// Items are applied left to right onto a freshly reset m, so a later item overrides an earlier one
// that writes the same field: "wrong-op,op=5" ends with op 5. unplugAfter is not reset here; it
// changes only on an unplug-after item, so across several --misbehave options of one device the
// last such item wins.
bool ParseMisbehaviour(const std::string& list, azk_SMisbehaviour& m, uint32_t& unplugAfter, std::string& error) {
    m = azk_SMisbehaviour{};
    // An empty list is refused; "none" is the way to ask for a correct answer.
    if (list.empty()) {
        error = "empty misbehaviour";
        return false;
    }
    for (const std::string& item : Split(list, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // Without '=', value is empty and hasValue is false. A numeric key given alone, such as
        // "status", then fails in number() with the N-range message.
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        const bool hasValue = eq != std::string::npos;
        uint64_t n = 0;
        // number() requires '=' and a value within 0..max, storing it in n. On failure it writes a
        // generic message, which the keys with a lower bound of 1 then overwrite with their own.
        auto number = [&](uint64_t max) {
            if (hasValue && ParseNumber(value, max, n)) return true;
            error = "misbehaviour '" + item + "': " + key + "=N with N from 0 to " + std::to_string(max);
            return false;
        };
        // The flag keys match only without '='. "silent=1" falls through to the final branch and
        // is reported as unknown.
        if (!hasValue && key == "none") {
        } else if (!hasValue && key == "silent") {
            m.silent = true;
        } else if (!hasValue && key == "wrong-op") {
            m.op = 0x7F;  // neither a set (1) nor a get (3) answer
        } else if (!hasValue && key == "wrong-function") {
            m.function = 0xFFFF;
        } else if (!hasValue && key == "wrong-length") {
            // wrong-length writes the same field as length=, so "wrong-length,length=-2" ends at
            // -2.
            m.lengthDelta = 1;
        } else if (!hasValue && key == "length-header-only") {
            m.lengthHeaderOnly = true;
        } else if (!hasValue && key == "event4") {
            m.asEventReport = true;
        } else if (!hasValue && key == "stray") {
            m.strayContinuations = true;
        } else if (!hasValue && key == "half") {
            m.halfAnswer = true;
        } else if (key == "duplicate") {
            m.duplicate = true;
            if (hasValue) {
                if (!ParseHex(value, 0xFF, n)) {
                    error = "misbehaviour '" + item + "': duplicate or duplicate=HEX, at most ff";
                    return false;
                }
                m.duplicateXor = static_cast<uint8_t>(n);
            }
        } else if (key == "short") {
            // short=N allows N from 1 to 65535. The 0 case replaces number()'s "from 0" message
            // with "from 1".
            if (!number(0xFFFF) || n == 0) {
                error = "misbehaviour '" + item + "': short=N with N from 1";
                return false;
            }
            m.cutBytes = static_cast<size_t>(n);
        } else if (key == "status") {
            if (!number(0xFF)) return false;
            m.status = static_cast<uint8_t>(n);
        } else if (key == "detail") {
            if (!number(0xFF)) return false;
            m.detail = static_cast<uint8_t>(n);
        } else if (key == "op") {
            if (!number(0xFF)) return false;
            m.op = static_cast<uint8_t>(n);
        } else if (key == "function") {
            if (!hasValue || !ParseHex(value, 0xFFFF, n)) {
                error = "misbehaviour '" + item + "': function=HEX, at most ffff";
                return false;
            }
            m.function = static_cast<uint16_t>(n);
        } else if (key == "length") {
            // The sign is optional and a plain N is positive: "length=-3" gives -3 and "length=7"
            // gives +7. The value.empty() test keeps value[0] from being read on "length=".
            const bool negative = hasValue && !value.empty() && value[0] == '-';
            const bool positive = hasValue && !value.empty() && value[0] == '+';
            if (!hasValue || !ParseNumber(negative || positive ? value.substr(1) : value, 0xFFFF, n)) {
                error = "misbehaviour '" + item + "': length=+N or length=-N, N at most 65535";
                return false;
            }
            // n is at most 65535 here, so the int32_t negation cannot overflow.
            m.lengthDelta = negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
        } else if (key == "late") {
            // late= and unplug-delay= both allow at most 600000 ms.
            if (!number(600000)) return false;
            m.delayMs = static_cast<uint32_t>(n);
        } else if (key == "unplug-delay") {
            if (!number(600000)) return false;
            m.unplugDelayMs = static_cast<uint32_t>(n);
        } else if (key == "segment") {
            // segment=N allows N from 1 to 4095 message bytes per report.
            if (!number(4095) || n == 0) {
                error = "misbehaviour '" + item + "': segment=N with N from 1";
                return false;
            }
            m.segmentSize = static_cast<size_t>(n);
        } else if (key == "event-nibble") {
            if (!number(15)) return false;
            m.eventMarkerNibble = static_cast<uint8_t>(n);
        } else if (key == "order") {
            // order=1.0.2: the answer's reports by index, in this order.
            for (const std::string& index : Split(value, '.')) {
                // Indices are appended, never cleared within one list. "order=1.0,order=2" gives
                // 1, 0, 2. Without '=' the value is empty, Split yields one "", and the parse
                // fails.
                if (!ParseNumber(index, 255, n)) {
                    error = "misbehaviour '" + item + "': order=I.J.K with indices from 0 to 255";
                    return false;
                }
                m.reportOrder.push_back(static_cast<size_t>(n));
            }
        } else if (key == "unplug-after") {
            // unplug-after goes to the caller's unplugAfter rather than to m, so it applies to the
            // device as a whole.
            if (!number(0xFFFFFFFF) || n == 0) {
                error = "misbehaviour '" + item + "': unplug-after=N with N from 1";
                return false;
            }
            unplugAfter = static_cast<uint32_t>(n);
        } else {
            // This branch also takes flag keys written with '=' and empty items produced by stray
            // commas.
            error = "unknown misbehaviour '" + item + "'";
            return false;
        }
    }
    return true;
}

// junk is cleared first. messageLength is the real input message size, so length=N must differ
// from it; otherwise the item would send a report of the real length. For a numbered device whose
// ReportLength() is 16, messageLength is 17 and length=17 is refused.
bool ParseVhidJunk(const std::string& list, bool numbered, size_t messageLength, std::vector<azk_SVhidJunk>& junk,
                   std::string& error) {
    junk.clear();
    for (const std::string& item : Split(list, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        uint64_t n = 0;
        azk_SVhidJunk j;
        // "empty" is compared with the whole item, so "empty=1" is unknown.
        if (item == "empty") {
            j.kind = azk_SVhidJunk::Kind::Empty;
        } else if (key == "length" && eq != std::string::npos) {
            if (!ParseNumber(value, 4096, n) || n == 0 || n == messageLength) {
                error = "'" + item + "': length=N with N from 1 to 4096, not " + std::to_string(messageLength) +
                        " (the input report's own length)";
                return false;
            }
            j.kind = azk_SVhidJunk::Kind::Length;
            j.length = static_cast<size_t>(n);
        } else if (key == "foreign-id" && eq != std::string::npos) {
            if (!numbered) {
                error = "'" + item + "': an unnumbered device sends no report ID";
                return false;
            }
            // Report ID 0 and kEmulatedInputReportId are refused; any other ID up to 255 is
            // foreign.
            if (!ParseNumber(value, 0xFF, n) || n == 0 || n == kEmulatedInputReportId) {
                error = "'" + item + "': foreign-id=N with N from 2 to 255 (1 is the input report's)";
                return false;
            }
            j.kind = azk_SVhidJunk::Kind::ForeignId;
            j.reportId = static_cast<uint8_t>(n);
        } else {
            error = "unknown vhid junk '" + item + "': empty, length=N or foreign-id=N";
            return false;
        }
        junk.push_back(j);
    }
    return true;
}

// The config is reset to a single device, and every device option edits the last device, which
// --device appends. Cross-device rules run after the loop. vhid junk is parsed there too, because
// it depends on --variant and --numbered, which may come later on the line.
bool ParseEmulatorArguments(const std::vector<std::string>& args, azk_SEmulatorConfig& config, std::string& error) {
    config = azk_SEmulatorConfig{};
    // This first entry lets device options given before any --device apply to the first device.
    config.devices.emplace_back();
    bool describedHeld = false;
    bool describedRefuse = false;
    bool dirGiven = false;

    size_t i = 0;
    // value() consumes the next word by advancing i, so the loop's own ++i then moves past the
    // option's argument. It fails when the option is the last word.
    auto value = [&](const std::string& option, std::string& out) {
        if (i + 1 >= args.size()) {
            error = option + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };

    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        // The reference is taken anew on each word because --device's emplace_back may reallocate
        // the vector and leave an older reference dangling.
        azk_SDeviceDescription& device = config.devices.back();
        std::string v;
        uint64_t n = 0;
        // Everything after "--" belongs to the command, even words that look like options.
        if (word == "--") {
            config.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            if (config.command.empty()) {
                error = "no command after --";
                return false;
            }
            break;
        } else if (word == "--help" || word == "-h") {
            config.help = true;
            return true;
        } else if (word == "--serve") {
            config.serve = true;
        } else if (word == "--uhid") {
            config.uhid = true;
        } else if (word == "--trace") {
            config.trace = true;
        } else if (word == "--dir") {
            if (!value(word, v)) return false;
            // Only absolute paths are accepted; "--dir ''" is refused too.
            if (v.empty() || v[0] != '/') {
                error = "--dir needs an absolute path";
                return false;
            }
            config.directory = v;
            dirGiven = true;
        } else if (word == "--device") {
            config.devices.emplace_back();
        } else if (word == "--devices") {
            if (!value(word, v)) return false;
            // Each --devices count is limited on its own; the sum over all devices is checked
            // after the loop.
            if (!ParseNumber(v, kEmulatorMaxDevices, n)) {
                error = "--devices: a count from 0 to " + std::to_string(kEmulatorMaxDevices);
                return false;
            }
            device.copies = static_cast<uint32_t>(n);
        } else if (word == "--name") {
            if (!value(word, v)) return false;
            if (!ValidName(v)) {
                error = "--name '" + v + "': letters, digits, '.', '_' and '-', not starting with '.', at most " +
                        std::to_string(kMaxNameLength) + " characters";
                return false;
            }
            device.name = v;
        } else if (word == "--variant") {
            if (!value(word, v)) return false;
            if (v != "1" && v != "2") {
                error = "--variant: 1 (16-byte reports) or 2 (64-byte reports)";
                return false;
            }
            // The variant is stored as the number 1 or 2, from which ReportLength() and
            // ProductId() are derived.
            device.variant = v[0] - '0';
        } else if (word == "--numbered") {
            device.numbered = true;
        } else if (word == "--unnumbered") {
            device.numbered = false;
        } else if (word == "--vendor" || word == "--product" || word == "--release") {
            if (!value(word, v)) return false;
            if (!ParseHex(v, 0xFFFF, n)) {
                error = word + " '" + v + "': a hexadecimal number up to ffff";
                return false;
            }
            // Only the branch matching word assigns; the other two leave their fields alone.
            if (word == "--vendor") device.vendorId = static_cast<uint16_t>(n);
            if (word == "--product") device.productId = static_cast<uint16_t>(n);
            if (word == "--release") device.versionNumber = static_cast<uint16_t>(n);
        } else if (word == "--lock-mask" || word == "--default-lock-mask") {
            if (!value(word, v)) return false;
            if (!ParseHex(v, 0xFFFF, n)) {
                error = word + " '" + v + "': a hexadecimal number up to ffff";
                return false;
            }
            (word == "--lock-mask" ? device.inForce : device.byDefault).lockMask = static_cast<uint16_t>(n);
        } else if (word == "--se" || word == "--default-se") {
            if (!value(word, v)) return false;
            // seFlag is written into the in-force or the default key-lock configuration, according
            // to the option.
            if (!ParseFlag(v, (word == "--se" ? device.inForce : device.byDefault).seFlag)) {
                error = word + " '" + v + "': 0 or 1";
                return false;
            }
        } else if (word == "--held") {
            // --held and --refuse both set mode, so the later one wins. Each is also remembered
            // for the --uhid check below.
            device.mode = azk_EVhidMode::Held;
            describedHeld = true;
        } else if (word == "--refuse") {
            device.mode = azk_EVhidMode::Refuse;
            describedRefuse = true;
        } else if (word == "--vhid-junk") {
            if (!value(word, v)) return false;
            if (v.empty()) {
                error = "--vhid-junk: an empty list";
                return false;
            }
            // Checked once the device's report form is known.
            device.vhidJunkList = v;
        } else if (word == "--misbehave" || word == "--misbehave-once") {
            if (!value(word, v)) return false;
            azk_SMisbehaviour m;
            // device.unplugAfter is passed directly, so unplug-after in either option sets the
            // device's value. The parser's message gets the option name in front.
            if (!ParseMisbehaviour(v, m, device.unplugAfter, error)) {
                error = word + ": " + error;
                return false;
            }
            // --misbehave replaces any earlier one, while --misbehave-once options queue up in the
            // order given.
            if (word == "--misbehave") {
                device.always = m;
            } else {
                device.once.push_back(m);
            }
        } else if (word == "--fw-fail" || word == "--fw-bad-header" || word == "--fw-silent") {
            if (!value(word, v)) return false;
            azk_SFirmwareFault fault;
            // kind is set before ParseFirmwareFault because it selects the STEP:TIMES or
            // STEP:TIMES:STATUS shape.
            fault.kind = word == "--fw-fail"         ? azk_SFirmwareFault::Kind::Status
                         : word == "--fw-bad-header" ? azk_SFirmwareFault::Kind::BadHeader
                                                     : azk_SFirmwareFault::Kind::Silent;
            if (!ParseFirmwareFault(word, v, fault, error)) return false;
            device.firmwareFaults.push_back(fault);
        } else if (word == "--event" || word == "--text") {
            if (!value(word, v)) return false;
            azk_SEmulatedTraffic traffic;
            if (!ParseTraffic(v, word == "--text", traffic, error)) return false;
            device.traffic.push_back(traffic);
        } else {
            error = "unknown option '" + word + "'";
            return false;
        }
    }

    // A second pass over all devices sums their copies and parses each device's junk list, now
    // that its report form is final.
    uint64_t total = 0;
    bool junk = false;
    for (azk_SDeviceDescription& device : config.devices) {
        total += device.copies;
        if (device.vhidJunkList.empty()) continue;
        junk = true;
        // The message length is the report length plus one byte for the report ID on a numbered
        // device.
        const size_t messageLength = device.ReportLength() + (device.numbered ? 1 : 0);
        if (!ParseVhidJunk(device.vhidJunkList, device.numbered, messageLength, device.vhidJunk, error)) {
            error = "--vhid-junk: " + error;
            return false;
        }
    }
    // For example, two devices that each ask for kEmulatorMaxDevices copies pass the per-option
    // check but fail here.
    if (total > kEmulatorMaxDevices) {
        error = "too many devices: at most " + std::to_string(kEmulatorMaxDevices);
        return false;
    }
    // Exactly one of --serve and a command is required; both, or neither, is an error.
    if (config.serve == !config.command.empty()) {
        error = config.serve ? "--serve takes no command" : "nothing to do: give -- COMMAND [ARGS] or --serve";
        return false;
    }
    if (dirGiven && !config.serve) {
        error = "--dir goes with --serve only";
        return false;
    }
    // This is rejected even when the vhid behaviour belongs to a different device than the one
    // --uhid would publish, because --uhid applies to all devices.
    if (config.uhid && (describedHeld || describedRefuse || junk)) {
        error = "--held, --refuse and --vhid-junk are vhid behaviours; they do not go with --uhid";
        return false;
    }
    // This catches both repeated names and clashes with the default names. An unnamed first device
    // is dev00.sock, so "--device --name dev00" collides with it.
    std::set<std::string> names;
    for (const std::string& name : DeviceSocketNames(config)) {
        if (!names.insert(name).second) {
            error = "two devices named " + name;
            return false;
        }
    }
    return true;
}

// position counts every copy of every device, named or not, so default names follow the overall
// order: "--name a --device" yields a.sock and dev01.sock. A device with zero copies adds no names
// and does not advance position.
std::vector<std::string> DeviceSocketNames(const azk_SEmulatorConfig& config) {
    std::vector<std::string> names;
    size_t position = 0;
    for (const azk_SDeviceDescription& device : config.devices) {
        for (uint32_t copy = 0; copy < device.copies; ++copy, ++position) {
            char number[16];
            if (device.name.empty()) {
                // snprintf bounds the write to the 16-byte buffer.
                std::snprintf(number, sizeof number, "dev%02zu", position);
                names.push_back(std::string(number) + ".sock");
            } else if (device.copies == 1) {
                names.push_back(device.name + ".sock");
            } else {
                std::snprintf(number, sizeof number, "-%02u", copy);
                names.push_back(device.name + number + ".sock");
            }
        }
    }
    return names;
}

std::string EmulatorUsage() {
    return
        "Usage: DeviceEmulator [options] -- COMMAND [ARGS...]\n"
        "       DeviceEmulator --serve [options]\n"
        "\n"
        "Publishes emulated speakerphones as vhid devices (user-space HID devices\n"
        "on Unix sockets that this project's Linux HID layer lists beside the\n"
        "kernel's hidraw nodes), or as kernel HID devices with --uhid.\n"
        "\n"
        "  -- COMMAND [ARGS]   run COMMAND with XDG_RUNTIME_DIR set to a private\n"
        "                      temporary directory that holds the devices, wait\n"
        "                      for it, remove everything and exit with its exit\n"
        "                      status (128+N when signal N ended it)\n"
        "  --serve             serve in $XDG_RUNTIME_DIR/azk-vhid, or in\n"
        "                      /tmp/azk-vhid-UID without XDG_RUNTIME_DIR, until\n"
        "                      SIGINT or SIGTERM; prints each socket path once ready\n"
        "  --dir DIR           with --serve: serve in DIR instead\n"
        "  --uhid              create kernel HID devices through /dev/uhid instead;\n"
        "                      each is ready once its hidraw node exists (--serve\n"
        "                      prints the node's path)\n"
        "  --trace             print every request, answer, event and connection\n"
        "                      on standard error, bytes in hex\n"
        "  --help              print this text\n"
        "\n"
        "Device options describe one device; --device starts the next one, from\n"
        "the defaults again. Devices are listed by socket file name.\n"
        "  --device            describe another device\n"
        "  --devices N         publish N devices like this one (default 1; 0: none)\n"
        "  --name NAME         socket file NAME.sock (default devNN by position;\n"
        "                      NAME-NN.sock for several copies)\n"
        "  --variant 1|2       16-byte (1, default) or 64-byte (2) reports\n"
        "  --numbered          input report ID 1, output report ID 2 (default)\n"
        "  --unnumbered        reports without report IDs\n"
        "  --vendor HEX        USB vendor ID (default the compiled-in one)\n"
        "  --product HEX       USB product ID (default the compiled-in one, +1 for\n"
        "                      variant 2)\n"
        "  --release HEX       device release number (default 0100)\n"
        "  --lock-mask HEX     key-lock mask in force (default 007f)\n"
        "  --se 0|1            SE flag in force (default 1)\n"
        "  --default-lock-mask HEX, --default-se 0|1\n"
        "                      the default key-lock configuration (007f, 1)\n"
        "  --held              held by another program: connections end at once\n"
        "  --refuse            a server that died: connections are refused\n"
        "  --vhid-junk LIST    before every input report send messages that are no\n"
        "                      report, LIST being items separated by commas:\n"
        "                        empty             an empty message\n"
        "                        length=N          the report cut or zero-extended\n"
        "                                          to N bytes\n"
        "                        foreign-id=N      the report with report ID N\n"
        "                      (each keeps the report's ID and marker, zeros after)\n"
        "  --misbehave LIST    answer every request wrongly, LIST being items\n"
        "                      separated by commas:\n"
        "                        silent            no answer at all\n"
        "                        status=N,detail=N a failure status and detail\n"
        "                        wrong-op, op=N    another op\n"
        "                        wrong-function, function=HEX  another function\n"
        "                        wrong-length, length=+N|-N  another length\n"
        "                        length-header-only  with length: header only\n"
        "                        late=MS           the answer MS milliseconds late\n"
        "                        event4            the answer in an event report\n"
        "                        event-nibble=N    its marker's low nibble\n"
        "                        segment=N         N message bytes per report\n"
        "                        order=I.J.K       the answer's reports in this order\n"
        "                        stray             stray continuation reports first\n"
        "                        short=N           the answer's last N bytes left out,\n"
        "                                          its length unchanged\n"
        "                        half              only the first half of its reports\n"
        "                        duplicate[=HEX]   the answer twice (the second copy\n"
        "                                          whole), its arg and payload XOR HEX\n"
        "                        unplug-after=N    unplug once N requests are answered\n"
        "                        unplug-delay=MS   that unplug MS milliseconds after\n"
        "                                          the N-th answer\n"
        "                        none              a correct answer\n"
        "  --misbehave-once LIST  the same for one request; repeated, it scripts\n"
        "                      the following requests in turn\n"
        "  --event TYPE:VALUE[@N]  send an event report (type 3: a 16-bit value)\n"
        "                      each time a host connects, or once the N-th\n"
        "                      request has been received\n"
        "  --text CHANNEL:TEXT[@N]  send a text message likewise\n"
        "\n"
        "Every device takes firmware updates: it checks each block's CRC and\n"
        "offset, and after the last commit the whole image (header, size and\n"
        "data CRC); --trace then reports \"firmware update verified (kind code K,\n"
        "N bytes)\" or \"firmware image rejected: REASON\". STEP is setinfo,\n"
        "fwload or writefw; a step's options are used up in the order given, and\n"
        "a request they answer is not carried out.\n"
        "  --fw-fail STEP:TIMES:STATUS  refuse the next TIMES requests of STEP\n"
        "                      with STATUS (1 to 255)\n"
        "  --fw-bad-header STEP:TIMES  acknowledge them with a wrong length\n"
        "  --fw-silent STEP:TIMES  leave them unanswered\n"
        "\n"
        "Exit status: that of COMMAND; 2 for a bad command line; 125 when the\n"
        "devices cannot be published (1 with --serve); 126 or 127 when COMMAND\n"
        "cannot be run or found.\n";
}

}  // namespace azk
