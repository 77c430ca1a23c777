/*
 * Does the periodic work around the broadcast and turns its state into log lines, a tooltip and
 * balloons. A turn takes the update check's answer first, then ticks the broadcast, reading the
 * state on both sides of the tick to notice a transmission that ended in it. The last tooltip and
 * statistics number are remembered between turns, so unchanged ones are not repeated.
 */
#include "app/MainLoop.h"

#include "base/Log.h"

#include <fmt/format.h>

namespace tz {

std::string trayTooltip(BroadcastState state, bool paused, bool sourceClosed, uint64_t viewers) {
    switch (state) {
    case BroadcastState::Idle:
        return kProductName;
    case BroadcastState::Live:
        // Paused is tested before closed, so a paused broadcast whose window is gone still reads
        // as paused.
        if (paused) return fmt::format("{}: pausado", kProductName);
        if (sourceClosed) return fmt::format("{}: janela transmitida fechada", kProductName);
        return fmt::format("{}: ao vivo, {} assistindo", kProductName, viewers);
    default:
        return fmt::format("{}: conectando", kProductName);
    }
}

int64_t turnWaitMs(uint64_t tickCountMs, bool windowHidden, bool idle, int fastTurns) {
    if (fastTurns > 0) return 0;
    if (windowHidden && idle) return -1;
    // Between 1 and 250, never 0: at tick 1130 the remainder is 130 and the wait 120; at exactly
    // 1000 it is the full 250.
    return int64_t(250 - tickCountMs % 250);
}

void MainLoop::takeUpdateCheck() {
    auto result = controller_.takeUpdateCheck();
    if (!result) return;
    if (result->version.empty()) {
        logFormat("Consulta da versão no site falhou: {}", result->error);
        return;
    }
    logFormat("Versão no site: {} (esta: {})", result->version, kProductVersion);
    controller_.offerSiteVersion(result->version);
}

void MainLoop::turn(bool windowHidden) {
    takeUpdateCheck();

    IBroadcast& broadcast = controller_.broadcast();
    const bool wasActive = broadcast.state() != BroadcastState::Idle;
    broadcast.tick();
    const bool active = broadcast.state() != BroadcastState::Idle;

    bool closed = false;
    if (active) {
        controller_.refreshSoundChoicesIfNeeded();
        closed = broadcast.sourceClosed();
        if (closed) {
            if (controller_.firstClosedSourceNotice()) {
                logLine("A fonte transmitida foi fechada; a sala continua na última imagem");
                pendingBalloon =
                    "A janela transmitida foi fechada. Os espectadores veem a última imagem até ela voltar.";
            }
            // Outside the notice's condition, so it runs on every active turn that finds the
            // source closed.
            controller_.followClosedWindow();
        }
        const PipelineStats stats = broadcast.pipelineStats();
        // An equal number means the snapshot was already logged. The member starts at 0, so a
        // snapshot numbered 0 is not logged.
        if (stats.sequence != lastStatsSequence_) {
            lastStatsSequence_ = stats.sequence;
            controller_.keepStatsSnapshot(stats);
            logLine(broadcast.pipelineLine(stats));
        }
    } else {
        // Each transmission's pipeline numbers its snapshots from 0 again.
        lastStatsSequence_ = 0;
        if (wasActive && !broadcast.endMessage().empty()) pendingBalloon = broadcast.endMessage();
    }

    const std::string tip = trayTooltip(broadcast.state(), broadcast.paused(), closed, broadcast.viewerCount());
    if (tip != lastTip_) {
        lastTip_ = tip;
        tray_.setTip(tip);
    }

    // A balloon is not kept for later: with the window visible, the text is cleared without being
    // shown.
    if (!pendingBalloon.empty() && windowHidden) tray_.showBalloon(kProductName, pendingBalloon);
    pendingBalloon.clear();
}

} // namespace tz
