// Captures one process's sound from a PulseAudio daemon started by the test, while
// another process plays a different tone, and checks the decoded frequency.
#include "audio/SoundCapture.h"
#include "LogCapture.h"
#include "PrivatePulse.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>


using namespace tz;
using tz::test::endProgram;
using tz::test::spawnProgram;
using namespace std::chrono_literals;

namespace {

// Each test gets its own daemon. TearDown() ends the players before it stops the daemon they are
// connected to.
class PulseDaemon : public ::testing::Test {
protected:
    test::PrivatePulse pulse;
    std::vector<pid_t> players;

    // A fatal failure here makes GoogleTest skip the test body but still run TearDown().
    void SetUp() override { ASSERT_TRUE(pulse.start("tztest")) << "pulseaudio did not start"; }
    void TearDown() override {
        for (pid_t p : players) endProgram(p);
        pulse.stop();
    }
    // The 20 seconds of tone outlast one captureSecond() call, which polls for at most 150 * 100
    // ms = 15 s.
    pid_t play(int hz) {
        pid_t p = spawnProgram({TZ_TONE_PLAYER, std::to_string(hz), "20"});
        players.push_back(p);
        return p;
    }
};

// Decodes what the capture delivers for `pid` until about one second of sound arrived.
std::vector<float> captureSecond(uint32_t pid) {
    SoundCapture capture(createSoundPlatform(), systemClock());
    int err = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &err);
    std::mutex mutex;
    std::vector<float> left;
    // 5760 samples per channel are 120 ms at 48 kHz, the longest Opus packet, and two channels are
    // interleaved.
    std::vector<float> pcm(5760 * 2);
    // The mutex guards `left`, which this callback fills while the loop below reads its size.
    capture.start(pid, [&](const uint8_t* data, size_t size, uint32_t) {
        const int n = opus_decode_float(decoder, data, opus_int32(size), pcm.data(), 5760, 0);
        std::lock_guard lock(mutex);
        // Keeps the even indexes, the left channel. A decoding error makes n negative, so nothing
        // is added.
        for (int i = 0; i < n; ++i) left.push_back(pcm[size_t(2 * i)]);
    });
    for (int i = 0; i < 150; ++i) {
        {
            std::lock_guard lock(mutex);
            // One second, plus the 9,600 samples that powerAt() skips.
            if (left.size() >= 48000 + 9600) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Stopping comes before the decoder is destroyed, because the callback decodes with it.
    EXPECT_FALSE(capture.stop());
    opus_decoder_destroy(decoder);
    std::lock_guard lock(mutex);
    return left;
}

// Power of one frequency in the samples after the first 200 ms (Goertzel).
double powerAt(const std::vector<float>& s, double hz) {
    // At 1000 Hz w is 0.1309 and coeff 1.9829. The result is not normalised: it grows with the
    // number of samples, so only powers from the same vector compare well.
    const double w = 2.0 * M_PI * hz / 48000.0, coeff = 2.0 * std::cos(w);
    double q1 = 0, q2 = 0;
    for (size_t i = std::min<size_t>(9600, s.size()); i < s.size(); ++i) {
        const double q0 = coeff * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    return q1 * q1 + q2 * q2 - coeff * q1 * q2;
}

// The captured sound holds the expected tone and hardly anything of the others.
void expectTone(const std::vector<float>& s, double hz, std::initializer_list<double> others) {
    ASSERT_GE(s.size(), 48000u) << "too little sound captured";
    const double wanted = powerAt(s, hz);
    // A tone of amplitude 0.4 over 48,000 samples gives about (0.4 * 48000 / 2)^2 = 9.2e7, so this
    // floor rules out near silence.
    EXPECT_GT(wanted, 1e3) << s.size() << " samples";
    // A factor of 100 in power is 20 dB, or 10 in amplitude.
    for (double other : others)
        EXPECT_GT(wanted, 100.0 * powerAt(s, other)) << hz << " Hz against " << other << " Hz";
}

} // namespace

TEST_F(PulseDaemon, OnlyTheChosenProcessIsHeard) {
    const pid_t low = play(440);
    const pid_t high = play(1000);
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    std::this_thread::sleep_for(300ms);

    test::LogCapture log;
    // Both tones play during each capture, and the roles swap, so each process is once the chosen
    // one and once the excluded one.
    expectTone(captureSecond(uint32_t(low)), 440, {1000});
    expectTone(captureSecond(uint32_t(high)), 1000, {440});
    EXPECT_FALSE(log.hasSubstring("Som: falhou"));
}

TEST_F(PulseDaemon, AProcessThatStartsPlayingLaterIsPickedUp) {
    // The capture is told about a parent process before its child plays anything.
    const pid_t shell = spawnProgram({"sh", "-c", std::string("sleep 0.5; exec ") + TZ_TONE_PLAYER + " 600 20"});
    // After 0.5 s exec turns the shell into the player under the same pid, so ending this pid also
    // ends the tone.
    players.push_back(shell);
    expectTone(captureSecond(uint32_t(shell)), 600, {440, 1000});
}

TEST(PulseNoServer, ActivationFailureIsLoggedAndFlagged) {
    setenv("PULSE_SERVER", "unix:/nonexistent/tz/native", 1);
    test::LogCapture log;
    SoundCapture capture(createSoundPlatform(), systemClock());
    capture.start(1, [](const uint8_t*, size_t, uint32_t) {});
    for (int i = 0; i < 100 && !capture.failed(); ++i) std::this_thread::sleep_for(50ms);
    // stop() returns the failure flag, which the loop above waited up to 5 s to see.
    EXPECT_TRUE(capture.stop());
    EXPECT_TRUE(log.hasSubstring("Som: falhou em ")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.hasSubstring(", PulseAudio "));
    EXPECT_TRUE(log.hasSubstring("conectar ao servidor de som") || log.hasSubstring("ativar a captura"));
}
