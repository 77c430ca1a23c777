/*
 * Drives SoundCapture with scripted packets and checks the timestamps, statistics and failure
 * flags that come out. A test pushes samples into Script, the scripted session hands them to the
 * capture's worker, and the callback records each encoded packet's timestamp in Received. Script
 * is shared between the test thread and the worker, so its queue is used under the mutex and the
 * condition variable wakes a waiting session. ManualClock supplies the time that timestamps are
 * compared with, while real sleeps only give the worker a chance to run. The last test exercises
 * StopSignal by itself.
 */
#include "audio/SoundCapture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace tz;
using namespace std::chrono_literals;

namespace {

// Packets the test hands to the capture as if the platform had delivered them.
struct Script {
    // Guards packets and failNextDrain. activations is atomic because tests poll it without the
    // lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::vector<float>, SoundPacket>> packets;
    std::atomic<int> activations = 0;
    // activate() reads this flag and blockActivation without the lock, so they are set before the
    // capture starts.
    bool failActivation = false;
    bool blockActivation = false;
    bool failNextDrain = false;

    // Samples are interleaved stereo, so 1,920 floats make a packet of 960 frames.
    void push(std::vector<float> samples, bool silentFlag = false, bool discontinuity = false) {
        std::lock_guard lock(mutex);
        SoundPacket p;
        p.frames = uint32_t(samples.size() / 2);
        p.silent = silentFlag;
        p.discontinuity = discontinuity;
        // The packet's sample pointer is filled in by drain(), once the vector has reached its
        // final place.
        packets.emplace_back(std::move(samples), p);
        cv.notify_all();
    }
};

class ScriptedSession : public ISoundSession {
public:
    explicit ScriptedSession(Script& s) : s_(s) {}
    bool start(uint32_t&) override { return true; }
    SoundWait wait(StopSignal& stop, int timeoutMs) override {
        std::unique_lock lock(s_.mutex);
        // The hook lets a stop end the wait early instead of after timeoutMs.
        stop.setWakeHook([this] { s_.cv.notify_all(); });
        s_.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return stop.isSet() || !s_.packets.empty(); });
        // A timeout also counts as Ready: drain() then finds an empty queue and succeeds without
        // calling onPacket.
        return stop.isSet() ? SoundWait::Stopped : SoundWait::Ready;
    }
    bool drain(const std::function<void(const SoundPacket&)>& onPacket, uint32_t& code) override {
        std::deque<std::pair<std::vector<float>, SoundPacket>> taken;
        {
            std::lock_guard lock(s_.mutex);
            // The flag clears itself, so one failure is reported and the session of the retry
            // drains normally. Queued packets stay in place.
            if (s_.failNextDrain) {
                s_.failNextDrain = false;
                code = 0x88890004;
                return false;
            }
            // Taking the whole queue at once lets the packets be delivered without the lock, so
            // push() need not wait for the callback.
            taken.swap(s_.packets);
        }
        for (auto& [samples, p] : taken) {
            // Points into `taken`, so the samples are valid only until drain() returns.
            p.samples = samples.data();
            onPacket(p);
        }
        return true;
    }
    void stop() override {}

private:
    Script& s_;
};

class ScriptedPlatform : public ISoundPlatform {
public:
    explicit ScriptedPlatform(Script& s) : s_(s) {}
    bool threadInit(uint32_t&) override { return true; }
    void threadDone() override {}
    std::unique_ptr<ISoundSession> activate(uint32_t, StopSignal& stop, bool& stopped) override {
        {
            std::lock_guard lock(s_.mutex);
            // Counts attempts, including those that then fail or are stopped.
            ++s_.activations;
        }
        if (s_.blockActivation) {
            // Blocks until a stop or for 5 s. `stopped` tells the caller which null result is a
            // stop and which a failure, and only the failure is logged.
            stopped = stop.waitFor(5s);
            if (!stopped) logLine(failureLine("esperar a ativação", 0x800705B4));
            return nullptr;
        }
        if (s_.failActivation) {
            logLine(failureLine("ativar a captura", 0x80070005));
            return nullptr;
        }
        return std::make_unique<ScriptedSession>(s_);
    }
    std::string failureLine(std::string_view step, uint32_t code) override {
        return fmt::format("Som: falhou em {} (0x{:08X}, teste)", step, code);
    }

private:
    Script& s_;
};

std::vector<float> frameOf(float value, uint32_t frames = SoundCapture::kFrameSamples) {
    return std::vector<float>(size_t(frames) * 2, value);
}

struct Received {
    std::mutex mutex;
    std::vector<uint32_t> timestamps;
    void add(uint32_t ts) {
        std::lock_guard lock(mutex);
        timestamps.push_back(ts);
    }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<uint32_t> get() {
        std::lock_guard lock(mutex);
        return timestamps;
    }
    // Polls for up to 3 s and accepts more than n entries, so tests that need an exact count
    // compare the whole list.
    bool waitFor(size_t n) {
        for (int i = 0; i < 300; ++i) {
            if (get().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

class SoundCaptureTest : public ::testing::Test {
protected:
    Script script;
    ManualClock clock{10'000'000};
    // Declared after script and clock because members are destroyed in reverse order: the capture
    // goes before the objects it was given.
    SoundCapture capture{std::make_unique<ScriptedPlatform>(script), clock};
    Received received;

    void startCapture() {
        capture.start(1234, [this](const uint8_t* data, size_t size, uint32_t ts) {
            EXPECT_NE(data, nullptr);
            EXPECT_GT(size, 0u);
            received.add(ts);
        });
    }
    // Waits until the worker has taken every pushed packet and published it.
    SoundStats settle(uint64_t expectFrames, uint64_t expectSilent) {
        // Each takeStats() covers the time since the previous call, so counts are added up and the
        // peak is the maximum. Waiting ends when both minimums are reached or after about 3 s, and
        // the asserts then judge the totals.
        SoundStats total;
        for (int i = 0; i < 300; ++i) {
            SoundStats s = capture.takeStats();
            total.frames += s.frames;
            total.silentFrames += s.silentFrames;
            total.jumps += s.jumps;
            total.discontinuities += s.discontinuities;
            total.peak = std::max(total.peak, s.peak);
            if (total.frames >= expectFrames && total.silentFrames >= expectSilent) break;
            std::this_thread::sleep_for(10ms);
        }
        return total;
    }
};

} // namespace

TEST_F(SoundCaptureTest, FlaggedSilentPacketCountsAsZeros) {
    startCapture();
    // The samples are 0.5 on purpose: the silent flag must win over their contents.
    script.push(frameOf(0.5f), /*silentFlag=*/true, /*discontinuity=*/true);
    SoundStats s = settle(0, 1);
    EXPECT_EQ(s.silentFrames, 1u);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.discontinuities, 1u);
    // No sound came before it, so there is no tail of silent frames to send.
    EXPECT_TRUE(received.get().empty());
    EXPECT_FALSE(capture.stop());
}

TEST_F(SoundCaptureTest, FiveSilentFramesAfterSoundThenGateUntilAudibleSample) {
    startCapture();
    script.push(frameOf(0.25f));
    // Frame 0 is sound, silent frames 1 to 5 are still sent, and 6 to 8 are held back. With the
    // 2^-25 frame at position 9 that makes four silent frames, and the audible one goes out at 10
    // * n.
    for (int i = 0; i < 8; ++i) script.push(frameOf(0.0f));
    script.push(frameOf(1.0f / 33554432.0f)); // 2^-25: still silence
    auto audible = frameOf(0.0f);
    audible[777] = -1.0f / 16777216.0f; // one sample of magnitude 2^-24
    script.push(audible);
    ASSERT_TRUE(received.waitFor(7));
    SoundStats s = settle(7, 4);
    const uint32_t n = SoundCapture::kFrameSamples;
    EXPECT_EQ(received.get(), (std::vector<uint32_t>{0, n, 2 * n, 3 * n, 4 * n, 5 * n, 10 * n}));
    EXPECT_EQ(s.frames, 7u);
    EXPECT_EQ(s.silentFrames, 4u);
    EXPECT_FLOAT_EQ(s.peak, 0.25f);
    capture.stop();
}

TEST_F(SoundCaptureTest, PacketsSplitAcrossFramesKeepTheirOrder) {
    startCapture();
    script.push(frameOf(0.1f, 500));
    // 500 + 1,000 = 1,500 completes one frame of 960 and leaves 540; the next 420 complete the
    // second.
    script.push(frameOf(0.1f, 1000));
    script.push(frameOf(0.1f, 420)); // 1920 frames in all: exactly two Opus frames
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.get(), (std::vector<uint32_t>{0, SoundCapture::kFrameSamples}));
    capture.stop();
}

TEST_F(SoundCaptureTest, ClockLagBeyond9600SamplesJumpsOnce) {
    startCapture();
    script.push(frameOf(0.2f));
    ASSERT_TRUE(received.waitFor(1));
    // The position is 960 ahead of the clock's 0; a lag of exactly 9,600 is left alone.
    clock.advanceMs(220); // should = 10,560 = 960 + 9,600
    // Gives the worker time to see the lag with no packet waiting; that alone must not move the
    // position.
    std::this_thread::sleep_for(250ms); // a few drain passes
    script.push(frameOf(0.2f));
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.get()[1], 960u);
    EXPECT_EQ(settle(2, 0).jumps, 0u);
    clock.advanceMs(21); // should = 11,568; position 1,920: lag 9,648
    std::this_thread::sleep_for(250ms);
    script.push(frameOf(0.2f));
    ASSERT_TRUE(received.waitFor(3));
    // The jump lands on the clock's own position: 1,920 + 9,648 = 11,568.
    EXPECT_EQ(received.get()[2], 11568u);
    EXPECT_EQ(settle(1, 0).jumps, 1u);
    capture.stop();
}

TEST_F(SoundCaptureTest, TimestampsFollowTheFirstStartAcrossStops) {
    startCapture();
    script.push(frameOf(0.3f));
    ASSERT_TRUE(received.waitFor(1));
    capture.stop();
    // 3,000 ms at 48 samples per ms are 144,000. The second start neither returns to 0 nor goes on
    // from 960.
    clock.advanceMs(3000);
    startCapture();
    script.push(frameOf(0.3f));
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.get(), (std::vector<uint32_t>{0, 144000}));
    capture.stop();
}

TEST_F(SoundCaptureTest, StopDuringActivationIsNotAFailure) {
    test::LogCapture log;
    script.blockActivation = true;
    startCapture();
    // Lets the worker reach activate() and block there before the stop.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(capture.stop());
    EXPECT_FALSE(log.hasSubstring("Som: falhou"));
    EXPECT_FALSE(capture.running());
}

TEST_F(SoundCaptureTest, FailedActivationEndsTheWorkerForGood) {
    test::LogCapture log;
    script.failActivation = true;
    startCapture();
    for (int i = 0; i < 200 && !capture.failed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture.failed());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(script.activations, 1);
    EXPECT_TRUE(log.has("Som: falhou em ativar a captura (0x80070005, teste)"));
    EXPECT_TRUE(capture.stop()); // returns the flag and clears it
    EXPECT_FALSE(capture.failed());
}

TEST_F(SoundCaptureTest, CaptureFailureRetriesAfterOneSecond) {
    test::LogCapture log;
    startCapture();
    {
        // The worker is already running and may be reading the flag, hence the lock.
        std::lock_guard lock(script.mutex);
        script.failNextDrain = true;
    }
    // Waits up to 3 s, which leaves room for the one second before the retry.
    for (int i = 0; i < 300 && script.activations < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(script.activations, 2);
    EXPECT_FALSE(capture.failed());
    EXPECT_TRUE(log.has("Som: falhou em capturar (0x88890004, teste)"));
    capture.stop();
}

// stop() pokes the session's wake hook from the stopping thread while the worker, seeing
// the flag, unhooks and destroys that session: the unhook must wait for the poke.
TEST(StopSignalTest, UnhookingWaitsForAWakeInProgress) {
    StopSignal signal;
    std::atomic<bool> inHook = false;
    std::atomic<bool> unhooked = false;
    std::atomic<bool> unhookedDuringHook = false;
    // Once running, the hook waits up to 300 ms for `unhooked`. If setWakeHook(nullptr) returned
    // during that time, the hook would see the flag set; when the unhook waits properly, the loop
    // runs out and records false.
    signal.setWakeHook([&] {
        inHook = true;
        for (int i = 0; i < 30 && !unhooked; ++i) std::this_thread::sleep_for(10ms);
        unhookedDuringHook = unhooked.load();
    });
    std::thread stopper([&] { signal.set(); });
    while (!inHook) std::this_thread::yield();
    signal.setWakeHook(nullptr);
    unhooked = true;
    stopper.join();
    EXPECT_FALSE(unhookedDuringHook);
}
