// EmulatorTool.cpp - publishing the described devices, running a command
// against them or serving until stopped.
#include "emulator/EmulatorTool.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "transport/platform/linux/LinuxPlatform.h"

// The process environment, copied by CommandEnvironment for the command.
extern char** environ;

namespace azk {
namespace {

constexpr const char kProgram[] = "DeviceEmulator";

// How long a uhid device may take to get its hidraw node; generous for an
// emulated machine.
constexpr int kHidrawWaitMs = 10000;

// Partial writes are continued and EINTR is retried. Any other error, or a zero-byte write, ends
// the attempt silently, so output is best effort.
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The message goes out as "DeviceEmulator: message" followed by a newline.
void Complain(const std::string& message) { WriteAll(STDERR_FILENO, std::string(kProgram) + ": " + message + "\n"); }

// The output is lowercase byte pairs separated by single spaces: {0x0A, 0xFF} gives "0a ff".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

const char* TraceKindName(azk_ETraceKind kind) {
    switch (kind) {
    case azk_ETraceKind::Request: return "request";
    case azk_ETraceKind::Response: return "response";
    case azk_ETraceKind::Event: return "event";
    case azk_ETraceKind::Text: return "text";
    case azk_ETraceKind::RawReport: return "report";
    case azk_ETraceKind::Unplug: return "unplug";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// The published devices, stopped in reverse order when this goes.
class azk_CDeviceSet {
public:
    // config_ is held by reference, so the configuration must outlive the set.
    azk_CDeviceSet(const azk_SEmulatorConfig& config, azk_CTraceWriter& trace) : config_(config), trace_(trace) {}
    ~azk_CDeviceSet() { Stop(); }

    // DeviceSocketNames walks devices and copies in the same order as these loops, so
    // names[position] belongs to this copy. On failure the devices already published stay in
    // devices_ until Stop or the destructor removes them.
    bool Publish(const std::string& directory, std::string& error) {
        const std::vector<std::string> names = DeviceSocketNames(config_);
        size_t position = 0;
        for (const azk_SDeviceDescription& description : config_.devices) {
            for (uint32_t copy = 0; copy < description.copies; ++copy, ++position) {
                const std::string& name = names[position];
                // Dropping the five characters of ".sock" turns "dev00.sock" into the label
                // "dev00", which is used in traces and in the uhid name.
                const std::string label = name.substr(0, name.size() - 5);  // without ".sock"
                auto device = std::make_unique<azk_CEmulatedDevice>(description, label, trace_);
                const bool ok = config_.uhid ? device->PublishUhid(error) : device->PublishVhid(directory, name, error);
                if (!ok) return false;
                devices_.push_back(std::move(device));
            }
        }
        return true;
    }

    // Popping from the back destroys devices in the reverse order of publishing.
    void Stop() {
        while (!devices_.empty()) devices_.pop_back();
    }

    // Paths are returned in publishing order, one per device.
    std::vector<std::string> Locations() const {
        std::vector<std::string> where;
        for (const auto& device : devices_) where.push_back(device->Location());
        return where;
    }

private:
    const azk_SEmulatorConfig& config_;
    azk_CTraceWriter& trace_;
    std::vector<std::unique_ptr<azk_CEmulatedDevice>> devices_;
};

// A private directory for one run, removed with everything in it.
class azk_CPrivateDirectory {
public:
    // TMPDIR is used only if it is absolute, with trailing slashes trimmed: "/tmp/" gives
    // "/tmp/azk-emu-XXXXXX".
    bool Create(std::string& error) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string pattern = base + "/azk-emu-XXXXXX";
        // mkdtemp rewrites the Xs in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            error = "cannot create a directory in " + base + ": " + std::strerror(errno);
            return false;
        }
        path_ = buffer.data();
        return true;
    }
    // The whole tree is removed and errors are ignored. Nothing is removed when Create never
    // succeeded.
    ~azk_CPrivateDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The environment of the command: ours, with XDG_RUNTIME_DIR replaced.
std::vector<std::string> CommandEnvironment(const std::string& runtimeDir) {
    std::vector<std::string> env;
    // Every existing XDG_RUNTIME_DIR entry (16 is the length of its "XDG_RUNTIME_DIR=" prefix) is
    // dropped, and exactly one is appended.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    return env;
}

// The pointers point into strings and end with the null that exec needs. strings must stay
// unchanged and alive while they are used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the command and waits for it, passing on SIGINT, SIGTERM and SIGHUP.
// The signals are blocked in every thread; this thread takes them here.
int RunCommand(const azk_SEmulatorConfig& config, const std::string& runtimeDir, const sigset_t& waitSet) {
    std::vector<std::string> args = config.command;
    std::vector<std::string> env = CommandEnvironment(runtimeDir);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    // The child starts with an empty signal mask and default handling for these signals. Without
    // this it would inherit this process's blocked set and its ignored SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno.
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        Complain("cannot run '" + config.command[0] + "': " + std::strerror(rc));
        // ENOENT maps to "not found" and any other failure to "cannot run", matching the 127 and
        // 126 that the usage text describes.
        return rc == ENOENT ? kEmulatorExitNotFound : kEmulatorExitCannotRun;
    }

    for (;;) {
        int sig = 0;
        if (::sigwait(&waitSet, &sig) != 0) continue;
        if (sig != SIGCHLD) {
            ::kill(pid, sig);
            continue;
        }
        int status = 0;
        // Only the spawned child is reaped, without blocking. A SIGCHLD that does not yet show it
        // exited just resumes the wait.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done != pid) continue;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // A command ended by signal N yields 128+N, so SIGKILL (9) gives 137.
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return kEmulatorExitCannotRun;
    }
}

}  // namespace

void azk_CTraceWriter::Line(const std::string& label, const std::string& text) {
    // The enabled check happens before locking. The mutex keeps lines from different device
    // threads from interleaving.
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    WriteAll(STDERR_FILENO, "[" + label + "] " + text + "\n");
}

// firmware_ is built on model_, and sent_ holds one "already sent" flag per traffic entry, used
// only for entries with a request count.
azk_CEmulatedDevice::azk_CEmulatedDevice(const azk_SDeviceDescription& description, std::string label,
                                         azk_CTraceWriter& trace)
    : description_(description),
      label_(std::move(label)),
      trace_(trace),
      model_(description.ReportLength()),
      firmware_(model_),
      sent_(description.traffic.size()) {
    // Configuration 0 is the key-lock setting in force and 1 the default.
    model_.SetKeyLockConfig(0, description_.inForce);
    model_.SetKeyLockConfig(1, description_.byDefault);
    if (description_.always) model_.MisbehaveAlways(*description_.always);
    for (const azk_SMisbehaviour& m : description_.once) model_.MisbehaveOnce(m);
    // 0 means no unplug.
    if (description_.unplugAfter > 0) model_.UnplugAfterRequests(description_.unplugAfter);
    // Faults are registered in command-line order, which is the order in which a step's faults are
    // used up.
    for (const azk_SFirmwareFault& fault : description_.firmwareFaults) {
        switch (fault.kind) {
        case azk_SFirmwareFault::Kind::Status:
            firmware_.FailStep(fault.function, fault.times, fault.status);
            break;
        case azk_SFirmwareFault::Kind::BadHeader:
            firmware_.BadHeaderStep(fault.function, fault.times);
            break;
        case azk_SFirmwareFault::Kind::Silent:
            firmware_.SilenceStep(fault.function, fault.times);
            break;
        }
    }
    // The callbacks are installed only when tracing, so nothing is formatted otherwise.
    if (trace_.Enabled()) {
        firmware_.SetOutcomeCallback([this](const azk_CFirmwareReceiver::State& state) {
            trace_.Line(label_, state.verified ? "firmware update verified (kind code " +
                                                     std::to_string(state.kindCode) + ", " +
                                                     std::to_string(state.size) + " bytes)"
                                               : "firmware image rejected: " + state.rejection);
        });
    }
    model_.SetTraceLimit(0);  // nothing kept: the trace goes out as it happens
    if (trace_.Enabled()) {
        model_.SetTraceCallback([this](const azk_STraceEntry& entry) {
            std::string text = TraceKindName(entry.kind);
            if (!entry.bytes.empty()) text += " " + Hex(entry.bytes);
            trace_.Line(label_, text);
        });
    }
}

azk_CEmulatedDevice::~azk_CEmulatedDevice() { Stop(); }

// The callbacks capture this, so the server must not outlive the device; the destructor's Stop
// resets it first.
bool azk_CEmulatedDevice::PublishVhid(const std::string& directory, const std::string& socketName,
                                      std::string& error) {
    azk_SVhidOptions options;
    options.directory = directory;
    options.name = socketName;
    options.vendorId = description_.VendorId();
    options.productId = description_.ProductId();
    options.versionNumber = description_.versionNumber;
    options.numbered = description_.numbered;
    options.mode = description_.mode;
    options.junk = description_.vhidJunk;
    if (trace_.Enabled()) options.log = [this](const std::string& line) { trace_.Line(label_, line); };
    options.onConnected = [this] { OnConnected(); };
    options.afterOutputReport = [this] { AfterOutputReport(); };
    vhid_ = std::make_unique<azk_CVhidServer>(model_, std::move(options));
    // On failure the server is dropped, so Location does not report a half-started device.
    if (!vhid_->Start(error)) {
        vhid_.reset();
        return false;
    }
    return true;
}

bool azk_CEmulatedDevice::PublishUhid(std::string& error) {
    azk_SUhidOptions options;
    options.name = "KeyConfig device emulator " + label_;
    options.vendorId = description_.VendorId();
    options.productId = description_.ProductId();
    options.versionNumber = description_.versionNumber;
    options.numbered = description_.numbered;
    if (trace_.Enabled()) options.log = [this](const std::string& line) { trace_.Line(label_, line); };
    options.onConnected = [this] { OnConnected(); };
    options.afterOutputReport = [this] { AfterOutputReport(); };
    uhid_ = std::make_unique<azk_CUhidAttachment>(model_, std::move(options));
    // Published means a host can find it: the hidraw node exists. Waiting
    // for each device in turn also numbers the nodes in the order given.
    if (!uhid_->Start(error) || !uhid_->WaitForHidraw(kHidrawWaitMs, uhidNode_, error)) {
        uhid_.reset();
        return false;
    }
    if (trace_.Enabled()) trace_.Line(label_, "hidraw node " + uhidNode_);
    return true;
}

// Both resets are done unconditionally; on a second call both pointers are already empty.
void azk_CEmulatedDevice::Stop() {
    vhid_.reset();
    uhid_.reset();
}

// Returns the socket path for vhid or the hidraw node for uhid, and an empty string if neither was
// published.
std::string azk_CEmulatedDevice::Location() const {
    if (vhid_) return vhid_->SocketPath();
    return uhidNode_;
}

// Entries without a request count are sent on every connection and never marked in sent_.
void azk_CEmulatedDevice::OnConnected() {
    for (const azk_SEmulatedTraffic& traffic : description_.traffic) {
        if (traffic.afterRequests == 0) Send(traffic);
    }
}

// Counted entries are checked after each output report and sent at most once, as soon as
// RequestCount reaches N. For example, @3 fires after the third request, and with >= it still
// fires if the count jumped past 3.
void azk_CEmulatedDevice::AfterOutputReport() {
    const uint64_t requests = model_.RequestCount();
    for (size_t i = 0; i < description_.traffic.size(); ++i) {
        const azk_SEmulatedTraffic& traffic = description_.traffic[i];
        if (traffic.afterRequests == 0 || sent_[i] || requests < traffic.afterRequests) continue;
        sent_[i] = true;
        Send(traffic);
    }
}

void azk_CEmulatedDevice::Send(const azk_SEmulatedTraffic& traffic) {
    if (traffic.isText) {
        model_.SendText(traffic.channel, traffic.text);
    } else if (traffic.type == 3) {
        // A type-3 value is split high byte first: 0x1234 is sent as 0x12, 0x34. Other types send
        // one byte.
        model_.SendEvent(traffic.type, static_cast<uint8_t>(traffic.value >> 8), static_cast<uint8_t>(traffic.value));
    } else {
        model_.SendEvent(traffic.type, static_cast<uint8_t>(traffic.value));
    }
}

int RunDeviceEmulator(const std::vector<std::string>& args) {
    azk_SEmulatorConfig config;
    std::string error;
    // A bad command line prints the error and a hint, then exits with kEmulatorExitUsage.
    if (!ParseEmulatorArguments(args, config, error)) {
        Complain(error);
        WriteAll(STDERR_FILENO, std::string("Try '") + kProgram + " --help'.\n");
        return kEmulatorExitUsage;
    }
    if (config.help) {
        WriteAll(STDOUT_FILENO, EmulatorUsage());
        return 0;
    }
    // Publishing failures exit with 1 under --serve and with kEmulatorExitFailure when running a
    // command.
    const int failure = config.serve ? 1 : kEmulatorExitFailure;

    // Signals are taken by sigwait in this thread only: blocked before any
    // thread starts, so every thread inherits the mask.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&waitSet, sig);
    ::pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD, inherited from whoever started us, would have the
    // kernel reap the command unseen: its status lost and the wait endless.
    ::signal(SIGCHLD, SIG_DFL);

    azk_CTraceWriter trace(config.trace);
    if (config.serve) {
        // Without --dir the default vhid directory is used. With --uhid the directory is not
        // prepared, and Publish uses it only for vhid sockets.
        const std::string directory = config.directory.empty() ? linuxhid::VhidDirectory() : config.directory;
        if (!config.uhid && !PrepareVhidDirectory(directory, error)) {
            Complain(error);
            return failure;
        }
        azk_CDeviceSet devices(config, trace);
        if (!devices.Publish(directory, error)) {
            Complain(error);
            return failure;
        }
        std::string ready;
        // The locations are printed together, only after every device is published, so a reader
        // can take the output as a readiness signal.
        for (const std::string& where : devices.Locations()) ready += where + "\n";
        WriteAll(STDOUT_FILENO, ready);
        sigset_t stopSet;
        sigemptyset(&stopSet);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSet, sig);
        int sig = 0;
        // Only stop signals end the wait. SIGCHLD stays blocked and pending, and sigwait errors
        // are retried.
        while (::sigwait(&stopSet, &sig) != 0) {
        }
        devices.Stop();
        return 0;
    }

    // Declared before devices, so the devices are destroyed first and the directory they live in
    // is removed afterwards.
    azk_CPrivateDirectory runtimeDir;
    if (!runtimeDir.Create(error)) {
        Complain(error);
        return failure;
    }
    // The command sees the private directory as XDG_RUNTIME_DIR, and the sockets sit in its
    // azk-vhid subdirectory.
    const std::string directory = runtimeDir.Path() + "/azk-vhid";
    if (!PrepareVhidDirectory(directory, error)) {
        Complain(error);
        return failure;
    }
    azk_CDeviceSet devices(config, trace);
    if (!devices.Publish(directory, error)) {
        Complain(error);
        return failure;
    }
    // waitSet includes SIGCHLD, which RunCommand needs to notice the command's exit.
    const int status = RunCommand(config, runtimeDir.Path(), waitSet);
    // Devices stop before the directory is removed at scope exit.
    devices.Stop();
    return status;
}

}  // namespace azk
