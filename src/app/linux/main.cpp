// The Linux port's entry point. With --headless the program runs without a window:
// the same start-up, controller and main-loop turns as the windowed program, with the
// room link, the state changes and the tray's balloons printed on standard output.
// The windowed Linux program is not part of this build; without --headless the
// program says so and exits with code 2.
#include "app/AppController.h"
#include "app/AppPlatform.h"
#include "app/BroadcastPort.h"
#include "app/CommandLine.h"
#include "app/MainLoop.h"
#include "settings/DataFolder.h"
#include "settings/Log.h"
#include "settings/Platform.h"
#include "settings/RtcLogging.h"

#include <rtc/global.hpp>

#include <poll.h>
#include <unistd.h>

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

} // namespace

int main(int argc, char** argv) {
    const tz::CommandLineOptions options = tz::parseCommandLine(tz::argumentsFromArgv(argc, argv));
    if (!options.headless) {
        std::fprintf(stderr,
                     "%s: a janela ainda não existe nesta versão para Linux. Use --headless "
                     "(com --autostart ou --join) para transmitir sem janela.\n",
                     tz::kProductName);
        return 2;
    }

    const tz::LegacyMigration migration = tz::migrateLegacyFolder(tz::roamingFolder());
    tz::initLog();
    tz::logFormat("{} {} iniciado", tz::kProductName, tz::kProductVersion);
    tz::reportLegacyMigration(migration);
    tz::initRtcLogging();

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
        deps.broadcast = tz::makeBroadcastPort();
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
    tz::closeLog();
    // The clean-up may only finish once the controller has released the last peer
    // connection. One that never finishes must not keep the process alive: its thread
    // would wait on the library's registry while exit destroys it.
    if (cleanup.valid() && cleanup.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        std::fflush(stdout);
        std::_Exit(exitCode);
    }
    return exitCode;
}
