// The session entry points, the dispatch and the key-lock commands, over a
// scripted device on the sim bus. Request and reply bytes are literal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "SimTestSupport.h"
#include "Timing.h"
#include "session/HidComm.h"
#include "session/SessionApi.h"
#include "support/ByteOrder.h"

namespace azk::test {
namespace {

// Runs the session entry points (SessionCreate, SessionExec, SessionFree, SessionSetTextCallback)
// against a scripted speakerphone on the sim bus, checking the literal bytes written, the result
// codes, the status pair and what each command leaves in the caller's parameter block. Each
// SessionTest adds its device and session through Open, and TearDown frees the session before
// dropping the device and the bus, then checks that no receiver thread is still running. Event
// callbacks take no context, so what they see is kept in globals that each test resets.
// TimeoutTest runs with the lengths divided by azk_CShortTimeouts and checks that a silent or
// stuck device costs exactly the scaled time-out of the step that waited.
std::atomic<int> g_lostEvents{0};
// Counts only event 255, the one the unplug tests expect exactly once per lost device; a global,
// since the callback gets no context, and reset by the test that reads it.
void CountLost(int event, int) {
    if (event == 255) ++g_lostEvents;
}

class SessionTest : public SimBusTest {
protected:
    // The session goes first, then the scripted device, then the bus; the last check fails if any
    // receiver thread has outlived its session.
    void TearDown() override {
        if (session_ != nullptr) SessionFree(session_);
        device_.reset();
        SimBusTest::TearDown();
        EXPECT_EQ(azk_CHidCommBase::RunningReceivers(), 0);
    }

    // The variant picks both the simulated device (AddSpeakerphone) and the session opened on it,
    // so a variant-2 test talks to the device with 64-byte reports.
    void Open(int variant = 1) {
        device_ = std::make_unique<ScriptedDevice>(AddSpeakerphone(variant));
        session_ = SessionCreate(variant, CountLost);
        ASSERT_NE(session_, nullptr);
    }

    // What the host wrote, without report IDs.
    std::vector<Bytes> Requests() const {
        // Each written report starts with its report ID; dropping that byte lets the expected
        // values start at the command byte, 0x80.
        std::vector<Bytes> out;
        for (const Bytes& r : device_->Device().WrittenReports()) out.emplace_back(r.begin() + 1, r.end());
        return out;
    }

    // Block layout as the session reads it: byte 0 the SE flag, bytes 2-3 the mask (Write16),
    // bytes 80-83 the target (Write32). Everything else stays zero.
    static SessionParamBlock Block(uint8_t se, uint16_t mask, int32_t target) {
        SessionParamBlock block{};
        block.bytes[0] = se;
        Write16(block.bytes + 2, mask);
        Write32(block.bytes + 80, static_cast<uint32_t>(target));
        return block;
    }

    std::unique_ptr<ScriptedDevice> device_;
    SessionHandle session_ = nullptr;
};

// Variants 0, 3 and -1 are refused before the device is opened (OpenCount stays 0). With the bus
// cleared, the valid variants 1 and 2 fail too, and neither failure leaves a receiver running.
TEST_F(SessionTest, CreateFailsCleanlyForBadVariantsAndNoDevice) {
    auto device = AddSpeakerphone(1);
    for (int32_t variant : {0, 3, -1}) {
        EXPECT_EQ(SessionCreate(variant, nullptr), nullptr) << variant;
    }
    EXPECT_EQ(device->OpenCount(), 0);
    sim::SimBus::Instance().Clear();
    EXPECT_EQ(SessionCreate(1, nullptr), nullptr);
    EXPECT_EQ(SessionCreate(2, nullptr), nullptr);
    EXPECT_EQ(azk_CHidCommBase::RunningReceivers(), 0);
}

// Only the variant's own device is opened: variant 2 takes the large one and leaves the small one
// with no handle, and SessionFree closes it again.
TEST_F(SessionTest, VariantsOpenTheirOwnDevice) {
    auto small = AddSpeakerphone(1);
    auto large = AddSpeakerphone(2);
    SessionHandle s2 = SessionCreate(2, nullptr);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(small->OpenHandles(), 0);
    EXPECT_EQ(large->OpenHandles(), 1);
    EXPECT_EQ(SessionFree(s2), 0);
    EXPECT_EQ(large->OpenHandles(), 0);
    EXPECT_EQ(azk_CHidCommBase::RunningReceivers(), 0);
}

// A null handle gives -4 from all three entry points, and SessionExec copies nothing into the pair
// it was given.
TEST_F(SessionTest, EmptyHandleGivesConnectionError) {
    SessionParamBlock block{};
    int32_t pair[2] = {7, 7};
    EXPECT_EQ(SessionFree(nullptr), -4);
    EXPECT_EQ(SessionExec(nullptr, 30, &block, pair), -4);
    EXPECT_EQ(pair[0], 7);  // nothing copied
    EXPECT_EQ(SessionSetTextCallback(nullptr, nullptr, nullptr), -4);
}

// Ids 27, 83, -1 and 1000 give -5 with nothing written. The pair is still filled, with 0, 0, since
// no response has come yet.
TEST_F(SessionTest, UnknownCommandIdsSendNothingButFillTheStatusPair) {
    Open();
    SessionParamBlock block{};
    for (int32_t id : {27, 83, -1, 1000}) {
        int32_t pair[2] = {7, 7};
        EXPECT_EQ(SessionExec(session_, id, &block, pair), -5) << id;
        EXPECT_EQ(pair[0], 0);
        EXPECT_EQ(pair[1], 0);
    }
    EXPECT_TRUE(Requests().empty());
}

// A null block is refused with -10 before anything is sent, with or without a pair.
TEST_F(SessionTest, EmptyBlockIsRefusedAndNothingSent) {
    Open();
    int32_t pair[2];
    EXPECT_EQ(SessionExec(session_, 30, nullptr, pair), -10);
    EXPECT_EQ(SessionExec(session_, 29, nullptr, nullptr), -10);
    EXPECT_TRUE(Requests().empty());
}

// The get sends 80 02 36 00 with the target's low byte (1) in request byte 5, padded to 16. From
// the reply it copies the SE flag (1) to block byte 0 and the payload's two bytes (7F 00) to the
// mask. Byte 1 and the target are left alone.
TEST_F(SessionTest, GetReadsTheTargetAndCopiesBack) {
    Open();
    device_->Script({BusReport({0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x7F, 0x00})});
    SessionParamBlock block = Block(0, 0, 1);
    block.bytes[1] = 0x5A;
    int32_t pair[2] = {7, 7};
    ASSERT_EQ(SessionExec(session_, 30, &block, pair), 0);
    EXPECT_EQ(Requests(), std::vector<Bytes>{Padded({0x80, 0x02, 0x36, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 16)});
    EXPECT_EQ(block.bytes[0], 1);
    EXPECT_EQ(Read16(block.bytes + 2), 0x007F);
    EXPECT_EQ(block.bytes[1], 0x5A);  // untouched
    EXPECT_EQ(Read32(block.bytes + 80), 1u);
    EXPECT_EQ(pair[0], 0);
    EXPECT_EQ(pair[1], 0);
}

TEST_F(SessionTest, SetSendsTheBlockValuesUnchanged) {
    Open();
    const struct {
        uint8_t se;
        uint16_t mask;
        int32_t target;
        Bytes request;
    } cases[] = {
        {1, 0x007D, 0, {0x80, 0x00, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x7D, 0x00}},
        {2, 0xFFFF, 1, {0x80, 0x00, 0x36, 0x00, 0x02, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF}},
        {0, 0x002E, 256, {0x80, 0x00, 0x36, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x2E, 0x00}},
    };
    // Each request carries SE in byte 4, only the target's low byte in byte 5 (256 goes out as
    // 0x00), length 2, then the mask low byte first (0x007D as 7D 00). The reply, op 0x01 with no
    // payload, must leave the block byte for byte as it was.
    for (const auto& c : cases) {
        device_->Device().ClearWrittenReports();
        device_->Script({BusReport({0x83, 0x01, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})});
        SessionParamBlock block = Block(c.se, c.mask, c.target);
        const SessionParamBlock before = block;
        EXPECT_EQ(SessionExec(session_, 29, &block, nullptr), 0);
        EXPECT_EQ(Requests(), std::vector<Bytes>{Padded(c.request, 16)});
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }
}

TEST_F(SessionTest, MismatchedRepliesLeaveTheBlockUnchanged) {
    Open();
    const struct {
        const char* name;
        int32_t command;
        Bytes reply;
        int32_t result;
    } cases[] = {
        {"get length 3", 30, {0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x11, 0x00, 0x00}, -12},
        {"get length 1", 30, {0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x11}, -12},
        {"get op 1", 30, {0x83, 0x01, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x11, 0x00}, -12},
        {"get function 0x0035", 30, {0x83, 0x03, 0x35, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x11, 0x00}, -12},
        {"get function 0x0136", 30, {0x83, 0x03, 0x36, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x11, 0x00}, -12},
        {"get status 5", 30, {0x83, 0x03, 0x36, 0x00, 0x01, 0x05, 0x01, 0x02, 0x00, 0x11, 0x00}, -13},
        {"set op 3", 29, {0x83, 0x03, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, -12},
        {"set with payload", 29, {0x83, 0x01, 0x36, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, -12},
        {"set status 2", 29, {0x83, 0x01, 0x36, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, -13},
    };
    // From these cases: a get's reply must have op 0x03, function 0x0036 and length 2, and a set's
    // reply op 0x01 and length 0. Any other shape gives -12, and a nonzero status byte gives -13.
    // Either way the block comes back untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_->Script({BusReport(c.reply)});
        SessionParamBlock block = Block(0x33, 0x4455, 0);
        const SessionParamBlock before = block;
        EXPECT_EQ(SessionExec(session_, c.command, &block, nullptr), c.result);
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }
}

TEST_F(SessionTest, StatusPairFollowsTheLastResponse) {
    Open();
    SessionParamBlock block = Block(1, 0x7F, 0);
    int32_t pair[2] = {};
    // The pair is the reply's bytes 5 and 6, here status 5 and 1, and the nonzero status makes the
    // result -13.
    device_->Script({BusReport({0x83, 0x01, 0x36, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00})});
    EXPECT_EQ(SessionExec(session_, 29, &block, pair), -13);
    EXPECT_EQ(pair[0], 5);
    EXPECT_EQ(pair[1], 1);
    // Without a status pair the command runs the same.
    device_->Script({BusReport({0x83, 0x01, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})});
    EXPECT_EQ(SessionExec(session_, 29, &block, nullptr), 0);
    // A later -10 or -5 still shows the last response's pair (now 0, 0).
    pair[0] = pair[1] = 9;
    // A null block fails with -10 before any request, yet the pair is still overwritten with the
    // last response's values, 0 and 0 from the set just before.
    EXPECT_EQ(SessionExec(session_, 30, nullptr, pair), -10);
    EXPECT_EQ(pair[0], 0);
    EXPECT_EQ(pair[1], 0);
}

TEST_F(SessionTest, VariantTwoUses64ByteReports) {
    Open(2);
    // Variant 2 reads and writes 64-byte reports; the three-byte request is padded to 64.
    device_->Script({BusReport({0x83, 0x03, 0x36, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x5F, 0x00}, 64)});
    SessionParamBlock block{};
    EXPECT_EQ(SessionExec(session_, 30, &block, nullptr), 0);
    EXPECT_EQ(Read16(block.bytes + 2), 0x005F);
    EXPECT_EQ(Requests(), std::vector<Bytes>{Padded({0x80, 0x02, 0x36}, 64)});
}

TEST_F(SessionTest, TwoThreadsOnOneSessionRunOneAfterTheOther) {
    Open();
    // Each request is answered after a delay. A request written before the
    // answer to the one before it was on its way shows that two commands ran
    // at once.
    std::atomic<int> writes{0};
    std::atomic<int> answered{0};
    std::atomic<bool> overlapped{false};
    std::mutex answersLock;
    std::vector<std::thread> answers;
    sim::SimDevice* device = &device_->Device();
    device->SetOutputHandler([&](const uint8_t*, size_t) {
        // writes counts this write. It equals answered + 1 only if every earlier request had been
        // answered before this one was written; otherwise two commands were running at once.
        if (++writes != answered + 1) overlapped = true;
        std::lock_guard<std::mutex> lock(answersLock);
        // Each answer comes from its own thread after 50 ms, so a second command that did not wait
        // would get its write in first.
        answers.emplace_back([device, &answered] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++answered;
            device->SendInput(BusReport({0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x7F, 0x00}));
        });
    });
    SessionParamBlock a{}, b{};
    std::thread first([&] { EXPECT_EQ(SessionExec(session_, 30, &a, nullptr), 0); });
    // The second thread starts only after the first request is written, while the first command is
    // still waiting for its delayed answer.
    ASSERT_TRUE(device->WaitForWrites(1, 5000));
    std::thread second([&] { EXPECT_EQ(SessionExec(session_, 30, &b, nullptr), 0); });
    first.join();
    second.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(writes.load(), 2);
    // The handler is removed before answers is iterated, so no write can append a thread while it
    // is being joined.
    device->SetOutputHandler(nullptr);
    for (std::thread& t : answers) t.join();
}

TEST_F(SessionTest, UnplugInTheMiddleEndsTheCommandPromptly) {
    Open();
    g_lostEvents = 0;
    sim::SimDevice* device = &device_->Device();
    // The device is unplugged on the first write, so the get never gets an answer. It must end
    // with -11 within 4 s, well under its 5000 ms time-out, and report the loss once.
    device->SetOutputHandler([device](const uint8_t*, size_t) { device->Unplug(); });
    SessionParamBlock block{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SessionExec(session_, 30, &block, nullptr), -11);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(g_lostEvents.load(), 1);
    EXPECT_EQ(SessionExec(session_, 30, &block, nullptr), -7);  // nothing reads any more
    device->SetOutputHandler(nullptr);
}

// SessionFree and SessionExec from the session's own receiver thread (its
// event callback, for an event and for the device-lost event) do nothing and
// say so.
std::atomic<SessionHandle> g_ownSession{nullptr};
// Shared between the event callbacks on the receiver thread and the test thread, which waits on
// the condition variable.
std::mutex g_callbackResultsLock;
std::condition_variable g_callbackResultsChanged;
std::vector<std::pair<int, int32_t>> g_callbackResults;  // event, the call's result

void RecordCallbackResult(int event, int32_t result) {
    std::lock_guard<std::mutex> lock(g_callbackResultsLock);
    g_callbackResults.emplace_back(event, result);
    g_callbackResultsChanged.notify_all();
}

// Waits at most 5 s and returns whatever has arrived by then, so a missing result shows up as a
// short vector in the comparison.
std::vector<std::pair<int, int32_t>> WaitForCallbackResults(size_t count) {
    std::unique_lock<std::mutex> lock(g_callbackResultsLock);
    g_callbackResultsChanged.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return g_callbackResults.size() >= count; });
    return g_callbackResults;
}

void FreeOwnSession(int event, int) { RecordCallbackResult(event, SessionFree(g_ownSession.load())); }

// A key-lock get; the status pair must stay as it was (else 99 is recorded).
void ExecOnOwnSession(int event, int) {
    SessionParamBlock block{};
    int32_t pair[2] = {7, 7};
    const int32_t result = SessionExec(g_ownSession.load(), 30, &block, pair);
    // 99 marks a call that changed the pair, which a refused call must not do.
    RecordCallbackResult(event, pair[0] == 7 && pair[1] == 7 ? result : 99);
}

TEST_F(SessionTest, FreeAndExecFromItsOwnCallbackAreRefusedAndTheSessionGoesOn) {
    // Each pass builds a fresh device and session around one callback. An event (0x90 0x01 0x05)
    // makes the callback call into its own session, which must return -1 and send nothing. A later
    // get from the test thread must still work. After the unplug, event 255 is refused the same
    // way, and SessionFree from the test thread returns 0.
    for (SessionEventCallback callback : {FreeOwnSession, ExecOnOwnSession}) {
        SCOPED_TRACE(callback == FreeOwnSession ? "SessionFree" : "SessionExec");
        g_callbackResults.clear();
        device_ = std::make_unique<ScriptedDevice>(AddSpeakerphone(1));
        session_ = SessionCreate(1, callback);
        ASSERT_NE(session_, nullptr);
        g_ownSession = session_;
        device_->Device().SendInput(BusReport({0x90, 0x01, 0x05}));
        EXPECT_EQ(WaitForCallbackResults(1), (std::vector<std::pair<int, int32_t>>{{1, -1}}));
        EXPECT_TRUE(Requests().empty());  // the refused get sent nothing

        // The session still works.
        device_->Script({BusReport({0x83, 0x03, 0x36, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x2D, 0x00})});
        SessionParamBlock block{};
        EXPECT_EQ(SessionExec(session_, 30, &block, nullptr), 0);
        EXPECT_EQ(Read16(block.bytes + 2), 0x002D);
        EXPECT_EQ(Requests().size(), 1u);

        // Also refused from the device-lost event; the thread then ends, and
        // the session is freed from here with 0.
        device_->Device().Unplug();
        EXPECT_EQ(WaitForCallbackResults(2), (std::vector<std::pair<int, int32_t>>{{1, -1}, {255, -1}}));
        EXPECT_EQ(SessionFree(session_), 0);
        session_ = nullptr;
        g_ownSession = nullptr;
        device_.reset();
        sim::SimBus::Instance().Clear();
    }
}

// A text callback held in its delivery until SessionSetTextCallback either
// waits for it or has returned, then noting which.
struct HeldText {
    // Lets the held callback poll the session's count of callers waiting on the text callback.
    azk_CHidCommBase* session = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> setterReturned{false};
    std::atomic<bool> ranAfterSetterReturned{false};
    std::atomic<bool> done{false};
};
int HoldText(void* context, int, const char*, int) {
    HeldText& held = *static_cast<HeldText*>(context);
    held.entered = true;
    while (held.session->TextCallbackWaiters() == 0 && !held.setterReturned) std::this_thread::yield();
    held.ranAfterSetterReturned = held.setterReturned.load();
    held.done = true;
    return 0;
}
int OtherText(void*, int, const char*, int) { return 0; }

TEST_F(SessionTest, ReplacingTheTextCallbackWaitsForTheMessageItIsGiven) {
    // Once the call returns, the replaced callback no longer runs, and the
    // caller may release its context.
    for (SessionTextCallback replacement : {static_cast<SessionTextCallback>(nullptr), &OtherText}) {
        SCOPED_TRACE(replacement == nullptr ? "removed" : "replaced");
        Open();
        HeldText held;
        // The handle is taken as the session object so that HoldText can read TextCallbackWaiters.
        held.session = reinterpret_cast<azk_CHidComm*>(session_);
        ASSERT_EQ(SessionSetTextCallback(session_, HoldText, &held), 0);
        device_->Device().SendInput(BusReport({0xA0, 0x03, 0x00, 0x00, 'h', 'i'}));
        ASSERT_TRUE(WaitUntil([&] { return held.entered.load(); }));

        // This call must block while HoldText runs: HoldText sees it waiting and ends, and only
        // then does the call return and setterReturned become true.
        EXPECT_EQ(SessionSetTextCallback(session_, replacement, nullptr), 0);
        held.setterReturned = true;
        ASSERT_TRUE(WaitUntil([&] { return held.done.load(); }));
        EXPECT_FALSE(held.ranAfterSetterReturned);
        EXPECT_EQ(SessionFree(session_), 0);
        session_ = nullptr;
        device_.reset();
        sim::SimBus::Instance().Clear();
    }
}

// The base class's Exec returns 0 for known and unknown ids alike, writes nothing and leaves the
// pair as it was.
TEST_F(SessionTest, BaseClassExecDoesNothing) {
    auto device = AddSpeakerphone(1);
    azk_CHidCommBase base;
    ASSERT_TRUE(base.Initialize(1, nullptr));
    SessionParamBlock block{};
    int32_t pair[2] = {7, 7};
    for (int32_t id : {29, 30, 27, 64}) EXPECT_EQ(base.Exec(id, &block, pair), 0);
    EXPECT_EQ(pair[0], 7);
    EXPECT_TRUE(device->WrittenReports().empty());
}

// ------------------------------------------------------------ time-outs

// Time-outs of the key-lock commands and of each written report, run with
// the product's time-outs divided (azk_CShortTimeouts): a silent or stuck
// device must cost the command exactly its own time-out, scaled, neither
// less nor a different, longer one. The lengths are written out here:
// 5000 ms per key-lock command, 500 ms per written report.
class TimeoutTest : public SessionTest {};

// Divided by 100, the key-lock command's 5000 ms becomes 50 ms. The one report is written but
// never answered, the result is -7 and the block is unchanged.
TEST_F(TimeoutTest, KeyLockCommandsGiveUpAfterTheirTimeOut) {
    Open();
    const azk_CShortTimeouts shorter(100);
    for (int32_t command : {30, 29}) {
        SCOPED_TRACE(command);
        device_->Device().ClearWrittenReports();
        SessionParamBlock block{};
        const SessionParamBlock before = block;
        const azk_CStopwatch watch;
        EXPECT_EQ(SessionExec(session_, command, &block, nullptr), -7);
        EXPECT_TRUE(GaveUpAfter(watch.Ms(), 5000 / 100));
        EXPECT_EQ(device_->Device().WrittenReports().size(), 1u);  // sent, never answered
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }
}

TEST_F(TimeoutTest, AnAnswerEndsTheWaitBeforeTheTimeOut) {
    // The wait ends with the answer, not with the time-out.
    Open();
    // Divided by 2, the command's 5000 ms is 2500 ms. The answer comes after about 100 ms, so
    // finishing in under 2500 ms shows that the answer, not the time-out, ended the wait.
    const azk_CShortTimeouts shorter(2);  // 2500 ms
    sim::SimDevice* device = &device_->Device();
    std::thread late;
    device->SetOutputHandler([&late, device](const uint8_t*, size_t) {
        late = std::thread([device] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            device->SendInput(BusReport({0x83, 0x03, 0x36, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x3F, 0x00}));
        });
    });
    SessionParamBlock block{};
    const azk_CStopwatch watch;
    EXPECT_EQ(SessionExec(session_, 30, &block, nullptr), 0);
    EXPECT_LT(watch.Ms(), 2500);
    EXPECT_EQ(block.bytes[2], 0x3F);
    device->SetOutputHandler(nullptr);
    late.join();
}

TEST_F(TimeoutTest, AReportTheDeviceNeverTakesCostsTheWriteTimeOut) {
    // Divided by 2: 250 ms for the write, where the command's own time-out
    // would be 2500 ms.
    Open();
    const azk_CShortTimeouts shorter(2);
    // The write never completes, so the command fails on the 500 ms per-report limit, 250 ms when
    // divided. Nothing is recorded as written.
    device_->Device().SetWritesStayPending(true);
    SessionParamBlock block{};
    const azk_CStopwatch watch;
    EXPECT_EQ(SessionExec(session_, 29, &block, nullptr), -7);
    EXPECT_TRUE(GaveUpAfter(watch.Ms(), 500 / 2));
    EXPECT_TRUE(device_->Device().WrittenReports().empty());
}

// 180000 / 1000 = 180. 500 / 1000 would be 0 but gives 1. UINT32_MAX and -1, the unlimited
// lengths, pass unchanged. The int32_t 5000 gives 5.
TEST(TimeoutScaling, DividesEveryLimitedLengthAndKeepsTheUnlimited) {
    const azk_CShortTimeouts shorter(1000);
    EXPECT_EQ(azk_CTimeouts::Scaled(uint32_t{180000}), 180u);
    EXPECT_EQ(azk_CTimeouts::Scaled(uint32_t{500}), 1u);  // never 0, which would not wait at all
    EXPECT_EQ(azk_CTimeouts::Scaled(UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(azk_CTimeouts::Scaled(int32_t{-1}), -1);
    EXPECT_EQ(azk_CTimeouts::Scaled(int32_t{5000}), 5);
}

// With no azk_CShortTimeouts alive the divisor is 1, so both overloads return their input.
TEST(TimeoutScaling, TheProductRunsTheLengthsAsTheyAre) {
    EXPECT_EQ(azk_CTimeouts::Divisor(), 1u);
    EXPECT_EQ(azk_CTimeouts::Scaled(uint32_t{5000}), 5000u);
    EXPECT_EQ(azk_CTimeouts::Scaled(int32_t{500}), 500);
}

}  // namespace
}  // namespace azk::test
