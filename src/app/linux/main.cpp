// The Linux port's entry point. Normally it opens the main window (GLFW, OpenGL 3,
// Dear ImGui) and runs the main loop on it. With --headless it runs without a window:
// the same start-up, controller and main-loop turns, with the room link, the state
// changes and the tray's balloons printed on standard output.
#include "app/MainLoop.h"
#include "app/linux/GuiWindow.h"
#include "app/linux/UiItemDump.h"
#include "app/linux/X11Hotkey.h"
#include "base/DataFolder.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "broadcast/Broadcast.h"
#include "control/AppController.h"
#include "control/AppPlatform.h"
#include "control/CommandLine.h"
#include "peers/RtcLogging.h"
#include "ui/MainWindow.h"

#include <rtc/global.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const char* stateLabel(tz::BroadcastState state, bool paused) {
    switch (state) {
    case tz::BroadcastState::Idle: return "PARADO";
    case tz::BroadcastState::CreatingRoom: return "CRIANDO A SALA…";
    case tz::BroadcastState::Connecting: return "CONECTANDO…";
    case tz::BroadcastState::Live: return paused ? "PAUSADO" : "AO VIVO";
    case tz::BroadcastState::Reconnecting: return "RECONECTANDO…";
    }
    return "?";
}

// The tray of a run without a window: its texts go to standard output.
class PrintingTray final : public tz::ITray {
public:
    void setTip(const std::string& text) override { say("Bandeja: " + text); }
    void showBalloon(const std::string&, const std::string& text) override { say("Aviso: " + text); }
};

// Commands typed on standard input, one per line, stand in for the window's buttons.
class CommandReader {
public:
    // The complete lines that arrived since the last call (never waits).
    std::vector<std::string> take() {
        std::vector<std::string> out;
        while (open_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
            char buf[512];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                open_ = false;
                break;
            }
            partial_.append(buf, size_t(n));
        }
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            out.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return out;
    }

private:
    bool open_ = true;
    std::string partial_;
};

// False when the run should end.
bool runCommand(tz::AppController& controller, const std::string& line) {
    auto& broadcast = controller.broadcast();
    if (line == "pausar") {
        controller.togglePause();
    } else if (line == "encerrar") {
        if (!broadcast.ownsRoom()) say("Erro: só o dono da sala pode encerrá-la.");
        broadcast.endRoom();
    } else if (line.rfind("expulsar ", 0) == 0) {
        broadcast.kick(line.substr(9));
    } else if (line == "parar") {
        return false;
    } else if (!line.empty()) {
        say("Comandos: pausar, encerrar, expulsar ID, parar");
    }
    return true;
}

// The window's stand-in for the tray: Linux has no notification area here, so the
// tooltip has nowhere to go and a balloon becomes the window's status line (unless
// it is the end message, which the window shows anyway).
class WindowTray final : public tz::ITray {
public:
    explicit WindowTray(tz::AppController& controller) : controller_(controller) {}
    void setTip(const std::string&) override {}
    void showBalloon(const std::string&, const std::string& text) override {
        if (text != controller_.broadcast().endMessage()) controller_.showStatus(text);
    }

private:
    tz::AppController& controller_;
};

std::atomic<bool> windowStopRequested{false};

// SIGINT and SIGTERM go to one thread, which wakes the window's wait.
void startSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        sigwait(&set, &signal);
        windowStopRequested = true;
        tz::GuiWindow::wake();
    }).detach();
}

uint64_t tickCountMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Finishes the run: the log closes, and a WebRTC clean-up that never finishes does
// not keep the process alive (its thread would wait on the library's registry while
// exit destroys it).
int finish(std::shared_future<void>& cleanup, int exitCode) {
    tz::closeLog();
    if (cleanup.valid() && cleanup.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        std::fflush(stdout);
        std::_Exit(exitCode);
    }
    return exitCode;
}

int runWindowed(const tz::CommandLineOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);
    startSignalThread();

    tz::GuiWindow window;
    std::string error;
    if (!window.create(error)) {
        tz::logFormat("Erro: {}", error);
        std::fprintf(stderr, "%s: %s\n", tz::kProductName, error.c_str());
        tz::closeLog();
        return 1;
    }

    std::shared_future<void> cleanup;
    {
        tz::AppControllerDeps deps;
        deps.broadcast = std::make_unique<tz::Broadcast>();
        deps.platform = tz::createAppPlatform(window.nativeHandle());
        tz::AppController controller(std::move(deps));
        controller.init(window.nativeHandle(), options);

        std::atomic<bool> hotkeyPressed{false};
        tz::X11Hotkey hotkey([&] {
            hotkeyPressed = true;
            tz::GuiWindow::wake();
        });
        controller.registerHotkey([&](const tz::Hotkey& key) { return hotkey.grab(key); });

        WindowTray tray(controller);
        tz::MainLoop loop(controller, tray);
        auto& broadcast = controller.broadcast();
        if (controller.pipelineReady && (options.autostart || !options.join.empty())) controller.autoStart(options);

        window.show();
        tz::UiItemDump dump; // only for tests that drive the window (TZ_UI_ITEMS)
        int fastTurns = 3;
        bool closeNoticeGiven = false;
        std::string lastLink;
        while (!windowStopRequested) {
            const bool idle = broadcast.state() == tz::BroadcastState::Idle;
            window.wait(tz::turnWaitMs(tickCountMs(), window.hidden(), idle, fastTurns));
            if (window.takeInput()) fastTurns = 3;
            if (windowStopRequested) break;
            if (window.takeActivation()) controller.markActivation();
            if (window.takeCloseRequest()) {
                if (broadcast.state() == tz::BroadcastState::Idle) break;
                // No tray to live in: the window steps aside and the transmission goes on.
                window.minimize();
                if (!closeNoticeGiven) {
                    closeNoticeGiven = true;
                    controller.showStatus(
                        "Clique no ícone para abrir. Para encerrar, use Parar transmissão ou Sair no menu do ícone.");
                }
            }
            if (hotkeyPressed.exchange(false)) {
                fastTurns = 3;
                controller.togglePause();
            }
            loop.turn(window.hidden());
            // For whoever started the program from a terminal (scripts/run.sh reads it).
            if (auto link = controller.currentRoomLink(); link && *link != lastLink) {
                lastLink = *link;
                say("Link da sala: " + *link);
            }
            if (window.hidden()) {
                fastTurns = 0;
                continue;
            }
            window.drawFrame([&] { dump.frame([&] { tz::ui::drawMainWindow(controller); }); });
            if (fastTurns > 0) --fastTurns;
        }

        broadcast.stop();
        cleanup = rtc::Cleanup();
        cleanup.wait_for(std::chrono::seconds(3));
        tz::logFormat("{} encerrado", tz::kProductName);
    }
    return finish(cleanup, 0);
}

} // namespace

int runHeadless(const tz::CommandLineOptions& options) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    std::shared_future<void> cleanup;
    {
        tz::AppControllerDeps deps;
        deps.broadcast = std::make_unique<tz::Broadcast>();
        tz::AppController controller(std::move(deps));
        controller.init(0, options);
        PrintingTray tray;
        tz::MainLoop loop(controller, tray);

        if (!controller.pipelineReady) {
            say("Erro: " + controller.pipelineError);
            exitCode = 1;
        } else if (!options.autostart && options.join.empty()) {
            say("Nada a transmitir: use --autostart para criar uma sala ou --join com o link ou o código.");
            exitCode = 2;
        } else {
            controller.autoStart(options);
            if (!controller.statusText.empty()) say("Erro: " + controller.statusText);
            // Announce only a source that is really being transmitted.
            if (controller.selectedSource >= 0 &&
                controller.broadcast().state() != tz::BroadcastState::Idle) {
                say("Fonte: " + controller.sourceLabels[size_t(controller.selectedSource)]);
            }
        }

        auto& broadcast = controller.broadcast();
        bool everActive = broadcast.state() != tz::BroadcastState::Idle;
        if (exitCode == 0 && !everActive) {
            if (!broadcast.endMessage().empty()) {
                say("Fim: " + broadcast.endMessage());
            } else if (controller.statusText.empty()) {
                say("Erro: nenhuma fonte para transmitir. Fontes disponíveis (escolha com --capture):");
                for (const std::string& label : controller.sourceLabels) say("  " + label);
            }
            exitCode = 1;
        }
        CommandReader commands;
        std::string lastState;
        std::string lastLink;
        uint64_t lastViewers = 0;
        while (exitCode == 0 && !stopRequested) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const auto tickMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
            // No window: every turn waits for the next 250 ms boundary.
            std::this_thread::sleep_for(std::chrono::milliseconds(tz::turnWaitMs(tickMs, false, false, 0)));
            if (stopRequested) break;

            const bool wasActive = broadcast.state() != tz::BroadcastState::Idle;
            bool quit = false;
            for (const std::string& line : commands.take()) quit = quit || !runCommand(controller, line);
            if (quit) break;
            loop.turn(true);
            const tz::BroadcastState state = broadcast.state();

            const std::string label = stateLabel(state, broadcast.paused());
            if (label != lastState) {
                lastState = label;
                say(std::string("Estado: ") + label);
            }
            if (auto link = controller.currentRoomLink(); link && *link != lastLink) {
                lastLink = *link;
                say("Link da sala: " + *link);
            }
            if (broadcast.viewerCount() != lastViewers) {
                lastViewers = broadcast.viewerCount();
                say("Assistindo: " + std::to_string(lastViewers));
            }
            if (wasActive && state == tz::BroadcastState::Idle) {
                const std::string end = broadcast.endMessage();
                say(end.empty() ? std::string("Fim") : "Fim: " + end);
                exitCode = end.empty() ? 0 : 1;
                break;
            }
        }
        if (stopRequested) say("Parando...");
        broadcast.stop();

        // The WebRTC library's global clean-up, waited for at most 3 s.
        cleanup = rtc::Cleanup();
        cleanup.wait_for(std::chrono::seconds(3));
        tz::logFormat("{} encerrado", tz::kProductName);
    }
    return finish(cleanup, exitCode);
}

int main(int argc, char** argv) {
    const tz::CommandLineOptions options = tz::parseCommandLine(tz::argumentsFromArgv(argc, argv));

    const tz::LegacyMigration migration = tz::migrateLegacyFolder(tz::roamingFolder());
    tz::initLog();
    tz::logFormat("{} {} iniciado", tz::kProductName, tz::kProductVersion);
    tz::reportLegacyMigration(migration);
    tz::initRtcLogging();

    return options.headless ? runHeadless(options) : runWindowed(options);
}
