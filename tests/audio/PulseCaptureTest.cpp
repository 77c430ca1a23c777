// Captures one process's sound from a PulseAudio daemon started by the test, while
// another process plays a different tone, and checks the decoded frequency.
#include "audio/SoundCapture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

void finish(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

class PulseDaemon : public ::testing::Test {
protected:
    fs::path dir;
    pid_t daemon = 0;
    std::vector<pid_t> players;

    void SetUp() override {
        char tmpl[] = "/tmp/tz-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
        const std::string socket = (dir / "native").string();
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                        "--disable-shm=yes", "--log-target=file:" + (dir / "daemon.log").string(),
                        "--load=module-null-sink sink_name=tztest rate=48000",
                        "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"});
        ASSERT_GT(daemon, 0);
        for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(socket)) << "pulseaudio did not start";
    }
    void TearDown() override {
        for (pid_t p : players) finish(p);
        finish(daemon);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    pid_t play(int hz) {
        pid_t p = spawn({TZ_TONE_PLAYER, std::to_string(hz), "20"});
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
    std::vector<float> pcm(5760 * 2);
    capture.start(pid, [&](const uint8_t* data, size_t size, uint32_t) {
        const int n = opus_decode_float(decoder, data, opus_int32(size), pcm.data(), 5760, 0);
        std::lock_guard lock(mutex);
        for (int i = 0; i < n; ++i) left.push_back(pcm[size_t(2 * i)]);
    });
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex);
            if (left.size() >= 48000 + 9600) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(capture.stop());
    opus_decoder_destroy(decoder);
    std::lock_guard lock(mutex);
    return left;
}

// Frequency from the zero crossings of the last second (the first 200 ms skipped).
double frequencyOf(const std::vector<float>& s) {
    if (s.size() < 48000 + 9600) return 0;
    size_t crossings = 0;
    for (size_t i = 9601; i < 9600 + 48000; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    return double(crossings) / 2.0;
}

} // namespace

TEST_F(PulseDaemon, OnlyTheChosenProcessIsHeard) {
    const pid_t low = play(440);
    const pid_t high = play(1000);
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    std::this_thread::sleep_for(300ms);

    test::LogCapture log;
    const auto a = captureSecond(uint32_t(low));
    EXPECT_NEAR(frequencyOf(a), 440.0, 15.0) << a.size() << " samples";
    const auto b = captureSecond(uint32_t(high));
    EXPECT_NEAR(frequencyOf(b), 1000.0, 25.0) << b.size() << " samples";
    EXPECT_FALSE(log.hasSubstring("Som: falhou"));
}

TEST_F(PulseDaemon, AProcessThatStartsPlayingLaterIsPickedUp) {
    // The capture is told about a parent process before its child plays anything.
    const pid_t shell = spawn({"sh", "-c", std::string("sleep 0.5; exec ") + TZ_TONE_PLAYER + " 600 20"});
    players.push_back(shell);
    const auto s = captureSecond(uint32_t(shell));
    EXPECT_NEAR(frequencyOf(s), 600.0, 15.0) << s.size() << " samples";
}

TEST(PulseNoServer, ActivationFailureIsLoggedAndFlagged) {
    setenv("PULSE_SERVER", "unix:/nonexistent/tz/native", 1);
    test::LogCapture log;
    SoundCapture capture(createSoundPlatform(), systemClock());
    capture.start(1, [](const uint8_t*, size_t, uint32_t) {});
    for (int i = 0; i < 100 && !capture.failed(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(capture.stop());
    EXPECT_TRUE(log.hasSubstring("Som: falhou em ")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.hasSubstring(", PulseAudio "));
    EXPECT_TRUE(log.hasSubstring("conectar ao servidor de som") || log.hasSubstring("ativar a captura"));
}
