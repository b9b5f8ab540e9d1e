/*
 * Serves HID devices simulated in memory through the HidPlatform interface. SimBus is a
 * process-wide registry that maps "sim:N" paths to shared SimDevice objects. SimPlatformImpl lists
 * and opens those devices, wrapping each successful open in a SimInterface whose destructor closes
 * the handle again. A SimDevice keeps a fixed ring of input slots, one report per slot, filled by
 * SendInput and drained by host reads, and it passes written output reports to a handler and
 * optionally to a record. One mutex and one condition variable per device guard all its state and
 * wake every waiter on any change: readers, writers, input senders and test waits.
 */
#include "transport/platform/sim/SimPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace azk::sim {

// Builds a spec with one vendor-page value of reportLength counts for input (usage 1) and one for
// output (usage 2). byteLength adds one byte for the report ID, so reportLength 64 gives 65. When
// numbered is set, input uses ID 1 and output uses ID 2; otherwise both use ID 0.
SimDeviceSpec VendorDeviceSpec(uint16_t vendorId, uint16_t productId, uint16_t reportLength,
                               bool numbered) {
    SimDeviceSpec description;
    description.attributes.vendorId = vendorId;
    description.attributes.productId = productId;
    description.attributes.versionNumber = 0x0100;
    const uint16_t byteLength = static_cast<uint16_t>(reportLength + 1);
    HidCapability value;
    value.usagePage = 0xFF00;
    value.usageMin = value.usageMax = 0x01;
    value.reportCount = reportLength;
    HidReportTypeCaps& in = description.caps.Of(HidReportType::Input);
    in.byteLength = byteLength;
    value.reportId = numbered ? 1 : 0;
    in.values.push_back(value);
    HidReportTypeCaps& out = description.caps.Of(HidReportType::Output);
    out.byteLength = byteLength;
    // The input capability was already copied into its vector, so value can be reused here, and
    // only its ID and usage need to change for output.
    value.reportId = numbered ? 2 : 0;
    value.usageMin = value.usageMax = 0x02;
    out.values.push_back(value);
    return description;
}

// ---------------------------------------------------------------- SimDevice

SimDevice::SimDevice(SimDeviceSpec description, size_t inputQueueCapacity)
    : description_(std::move(description)),
      slotSize_(std::max<size_t>(1, description_.caps.Of(HidReportType::Input).byteLength)),
      capacity_(std::max<size_t>(1, inputQueueCapacity)) {
    // The slot size and the capacity are both at least 1, so the modulo arithmetic never divides
    // by zero. For example, byteLength 65 and capacity 8 give a 520-byte ring.
    ring_.assign(slotSize_ * capacity_, 0);
}

void SimDevice::SetOutputHandler(OutputHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void SimDevice::SendInput(const uint8_t* report, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Like the HID stack, the bus keeps input only for an open interface;
    // while one is open and its queue is full, the device waits for it.
    changed_.wait(lock, [this] { return unplugged_ || openHandles_ == 0 || count_ < capacity_; });
    // The wait also ends on unplug or on the last close, and in those cases the report is dropped
    // without being queued.
    if (unplugged_ || openHandles_ == 0) return;
    // This is the tail slot: with head_ 6, count_ 3 and capacity 8, the report goes to slot 1. A
    // longer report is truncated to the slot and a shorter one is zero-padded, so every slot holds
    // exactly slotSize_ bytes.
    uint8_t* slot = &ring_[((head_ + count_) % capacity_) * slotSize_];
    const size_t n = std::min(length, slotSize_);
    std::memcpy(slot, report, n);
    std::memset(slot + n, 0, slotSize_ - n);
    ++count_;
    changed_.notify_all();
}

void SimDevice::SetWritesStayPending(bool pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    writesPending_ = pending;
    changed_.notify_all();
}

void SimDevice::Unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugged_ = true;
    changed_.notify_all();
}

bool SimDevice::Unplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unplugged_;
}

void SimDevice::SetRecordWrites(bool record) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordWrites_ = record;
}

std::vector<std::vector<uint8_t>> SimDevice::WrittenReports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void SimDevice::ClearWrittenReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.clear();
}

int SimDevice::OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}

int SimDevice::OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openHandles_;
}

// Only recorded writes count here, so this wait needs SetRecordWrites(true), and
// ClearWrittenReports starts the count again from zero.
bool SimDevice::WaitForWrites(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return written_.size() >= count; });
}

bool SimDevice::WaitForInputDrained(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ == 0; });
}

// Holds only while a reader is parked inside HostRead with an empty queue. A reader stops counting
// as soon as a report, a wake or an interrupt lets it leave.
bool SimDevice::WaitForBlockedReader(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return blockedReaders_ > 0 && count_ == 0; });
}

bool SimDevice::WaitForBlockedReaderOrUnplug(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return unplugged_ || (blockedReaders_ > 0 && count_ == 0); });
}

// woken and interrupted belong to the calling SimInterface but are read and written only under
// this device's mutex. A timeout of -1 waits without limit, while 0 or any other negative value
// returns TimedOut at once if nothing is ready.
HidIoResult SimDevice::HostRead(uint8_t* buffer, size_t length, int32_t timeoutMs,
                                const bool& woken, bool& interrupted, ReadWaiting& waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return woken || interrupted || unplugged_ || count_ > 0; };
    if (!ready()) {
        if (timeoutMs != -1 && timeoutMs <= 0) return HidIoResult::TimedOut;
        if (waiting.hook != nullptr) {
            // Outside the lock: the hook may ask HostReadWaitEnded. A report
            // that comes meanwhile ends the wait at once.
            waiting.ended = false;
            lock.unlock();
            waiting.hook(waiting.context);
            lock.lock();
        }
        ++blockedReaders_;  // counted once it has told its hook
        changed_.notify_all();
        bool done = true;
        if (timeoutMs == -1) {
            changed_.wait(lock, ready);
        } else {
            done = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        --blockedReaders_;
        waiting.ended = true;
        // On a time-out the ring is left untouched.
        if (!done) return HidIoResult::TimedOut;
    }
    // Wake and unplug take precedence over queued input and over an interrupt. woken is never
    // cleared, so every later read on this interface fails too, whereas interrupted is reset and
    // ends just one read.
    if (woken || unplugged_) return HidIoResult::Failed;
    if (interrupted) {
        interrupted = false;
        return HidIoResult::Interrupted;
    }
    // Copies the oldest slot and consumes it either way. A smaller buffer gets the slot truncated,
    // and a larger one is zero-filled past the slot.
    const uint8_t* slot = &ring_[head_ * slotSize_];
    const size_t n = std::min(length, slotSize_);
    std::memcpy(buffer, slot, n);
    std::memset(buffer + n, 0, length - n);
    head_ = (head_ + 1) % capacity_;
    --count_;
    changed_.notify_all();
    return HidIoResult::Ok;
}

// While SetWritesStayPending(true) holds, writes wait like a blocking hidraw write. The handler is
// copied under the lock and called outside it, so it can call SendInput or other locking members
// of this device without deadlocking.
HidIoResult SimDevice::HostWrite(const uint8_t* buffer, size_t length, int32_t timeoutMs) {
    OutputHandler handler;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [&] { return unplugged_ || !writesPending_; };
        if (!ready()) {
            if (timeoutMs == -1) {
                changed_.wait(lock, ready);
            } else if (timeoutMs <= 0 ||
                       !changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
                return HidIoResult::TimedOut;  // the write is abandoned
            }
        }
        if (unplugged_) return HidIoResult::Failed;
        // The report is recorded before the handler runs, so WaitForWrites can return while the
        // handler is still working.
        if (recordWrites_) written_.emplace_back(buffer, buffer + length);
        handler = handler_;
        changed_.notify_all();
    }
    if (handler) handler(buffer, length);
    return HidIoResult::Ok;
}

// Also true when a report is already queued or the device is unplugged, because the read would
// then end at once.
bool SimDevice::HostReadWaitEnded(const ReadWaiting& waiting) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting.ended || unplugged_ || count_ > 0;
}

void SimDevice::HostWake(bool& woken) {
    std::lock_guard<std::mutex> lock(mutex_);
    woken = true;
    changed_.notify_all();
}

void SimDevice::HostInterrupt(bool& interrupted) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted = true;
    changed_.notify_all();
}

// openCount_ counts every successful open so far, while openHandles_ counts only those not yet
// closed. A spec marked held or denied never opens.
bool SimDevice::HostOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unplugged_ || description_.heldByOtherProgram || description_.permissionDenied) return false;
    ++openCount_;
    ++openHandles_;
    return true;
}

// Each call must pair with one successful HostOpen, and SimInterface's destructor provides that
// pairing.
void SimDevice::HostClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--openHandles_ == 0) {
        // A SendInput blocked on a full queue wakes here and then drops its report, because no
        // handle is open.
        head_ = count_ = 0;  // what nobody read is gone with the last handle
        changed_.notify_all();
    }
}

// ------------------------------------------------------- SimInterface (host)

class SimInterface final : public HidInterface {
public:
    explicit SimInterface(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}
    ~SimInterface() override { device_->HostClose(); }

    const HidAttributes& Attributes() const override { return device_->description_.attributes; }
    const HidCapabilities& Capabilities() const override { return device_->description_.caps; }

    // Sums the button usages of matching caps: a range 0x01..0x08 adds 8 and a single usage adds
    // 1. Usage page 0 matches every page.
    uint32_t MaxUsageListLength(HidReportType type, uint16_t usagePage) const override {
        uint32_t n = 0;
        for (const HidCapability& cap : device_->description_.caps.Of(type).buttons) {
            if (usagePage == 0 || cap.usagePage == usagePage) {
                n += cap.isRange ? static_cast<uint32_t>(cap.usageMax - cap.usageMin + 1) : 1u;
            }
        }
        return n;
    }

    HidIoResult Read(uint8_t* buffer, size_t length, int32_t timeoutMs) override {
        return device_->HostRead(buffer, length, timeoutMs, woken_, interrupted_, waiting_);
    }

    HidIoResult Write(const uint8_t* buffer, size_t length, int32_t timeoutMs) override {
        return device_->HostWrite(buffer, length, timeoutMs);
    }

    // No events are created; the spec's ioEventsFail flag alone decides the result.
    bool CreateIoEvents() override { return !device_->description_.ioEventsFail; }

    void WakeRead() override { device_->HostWake(woken_); }

    bool CanInterruptRead() const override { return device_->description_.interruptibleReads; }
    void InterruptRead() override { device_->HostInterrupt(interrupted_); }

    bool SetReadWaitingHook(ReadWaitingHook hook, void* context) override {
        waiting_.hook = hook;
        waiting_.context = context;
        return true;
    }
    bool ReadWaitEnded() const override { return device_->HostReadWaitEnded(waiting_); }

private:
    std::shared_ptr<SimDevice> device_;
    SimDevice::ReadWaiting waiting_;  // its hook set before the first read
    bool woken_ = false;        // guarded by the device's mutex
    bool interrupted_ = false;  // guarded by the device's mutex
};

// ------------------------------------------------------------------- SimBus

SimBus& SimBus::Instance() {
    // A function-local static, so one bus is shared by the whole process and built on first use.
    static SimBus bus;
    return bus;
}

std::shared_ptr<SimDevice> SimBus::AddDevice(SimDeviceSpec description) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = std::make_shared<SimDevice>(std::move(description));
    // nextId_ is never reset, not even by Clear, so a path is never given to a second device
    // within the process.
    devices_.emplace_back("sim:" + std::to_string(nextId_++), device);
    return device;
}

std::shared_ptr<SimDevice> SimBus::InsertDevice(size_t position, SimDeviceSpec description) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto device = std::make_shared<SimDevice>(std::move(description));
    // A position past the end appends the device.
    position = std::min(position, devices_.size());
    devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(position),
                    {"sim:" + std::to_string(nextId_++), device});
    return device;
}

// Drops only the bus's reference and does not unplug the device, so interfaces already open keep
// working on the device they hold.
void SimBus::Remove(const std::shared_ptr<SimDevice>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [&](const auto& entry) { return entry.second == device; }),
                   devices_.end());
}

// Devices are unplugged after the bus lock is released, which wakes every blocked read, write and
// send on them.
void SimBus::Clear() {
    std::vector<std::pair<std::string, std::shared_ptr<SimDevice>>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(devices_);
        listCount_ = 0;
    }
    for (auto& entry : gone) entry.second->Unplug();
}

int SimBus::ListCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listCount_;
}

// Each call is counted for ListCount. Unplugged devices that are still registered are skipped.
std::vector<std::string> SimBus::List() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++listCount_;
    std::vector<std::string> paths;
    for (const auto& entry : devices_) {
        if (!entry.second->Unplugged()) paths.push_back(entry.first);
    }
    return paths;
}

// Also returns unplugged devices; HostOpen then refuses to open them.
std::shared_ptr<SimDevice> SimBus::Find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : devices_) {
        if (entry.first == path) return entry.second;
    }
    return nullptr;
}

// ---------------------------------------------------------------- platform

class SimPlatformImpl final : public HidPlatform {
public:
    std::vector<std::string> ListInterfaces() override { return SimBus::Instance().List(); }

    std::unique_ptr<HidInterface> OpenInterface(const std::string& path) override {
        std::shared_ptr<SimDevice> device = SimBus::Instance().Find(path);
        if (!device || !device->HostOpen()) return nullptr;
        auto handle = std::make_unique<SimInterface>(device);
        // The handle is created first, so when queries are set to fail, its destructor undoes the
        // count that HostOpen added.
        if (device->Description().queriesFail) return nullptr;  // the handle closes again
        return handle;
    }

    // The bus knows every device's IDs and lengths, also of one that does
    // not open, as a platform that reads them without opening does.
    HidInterfaceInfo DescribeInterface(const std::string& path) override {
        HidInterfaceInfo info;
        std::shared_ptr<SimDevice> device = SimBus::Instance().Find(path);
        if (!device || device->Unplugged()) {
            info.status = HidOpenStatus::Gone;
            return info;
        }
        const SimDeviceSpec& description = device->Description();
        info.idsKnown = true;
        info.attributes = description.attributes;
        info.lengthsKnown = true;
        info.inputByteLength = description.caps.Of(HidReportType::Input).byteLength;
        info.outputByteLength = description.caps.Of(HidReportType::Output).byteLength;
        info.collection = description.collection;
        if (description.permissionDenied) {
            info.status = HidOpenStatus::PermissionDenied;
        } else if (description.heldByOtherProgram) {
            info.status = HidOpenStatus::Busy;
        } else {
            // A device that opens is closed again at once when the temporary handle is destroyed,
            // yet the open still adds to OpenCount.
            info.status = OpenInterface(path) ? HidOpenStatus::Opened : HidOpenStatus::Failed;
        }
        return info;
    }
};

HidPlatform& SimPlatform() {
    static SimPlatformImpl platform;
    return platform;
}

}  // namespace azk::sim

namespace azk {
// Any caller of GetHidPlatform in a build that links this file gets the simulated platform.
HidPlatform& GetHidPlatform() { return sim::SimPlatform(); }
}  // namespace azk
