/*
 * Turns figures gathered elsewhere into Portuguese status text; nothing is measured, kept or
 * logged here. Each function depends on its arguments alone, so the calls need no order. Optional
 * figures that are absent show as a word or a dash, so that they cannot pass for a measured zero.
 */
#include "broadcast/StatusLines.h"

#include <fmt/format.h>

#include <cmath>

namespace tz {
namespace {

std::string_view trackWord(std::optional<TrackId> track) { return track ? trackName(*track) : "nada"; }

// Serves the round trip too, with " ms" as the unit: 12.34 gives "12.3 ms".
std::string percentOrDash(const std::optional<double>& v, std::string_view unit) {
    return v ? fmt::format("{:.1f}{}", *v, unit) : std::string("-");
}

} // namespace

std::string trackDescription(const TrackStats& t) {
    if (!t.sessionOpen) return "fechada";
    return fmt::format("{}x{} {} {:.0f} fps, encode {:.2f} ms (máx {:.2f}), {:.0f} kbps, QP {:.1f}, {} IDR",
                       t.width, t.height, t.codec == Codec::AV1 ? "AV1" : "H.264", t.encodedFps,
                       t.avgEncodeMs, t.maxEncodeMs, t.kbps, t.avgQp, t.idrFrames);
}

std::string pipelineLine(const PipelineStats& p, size_t peers) {
    return fmt::format(
        "fonte {:.0f} fps (+{:.0f} repetidos), escala {:.3f} ms, chegada->bitstream {:.2f} ms, "
        "envio {:.3f} ms; Alta: {}; Baixa: {}; {} peer(s)",
        p.sourceFps, p.repeatedFps, p.avgScaleMs, p.avgArrivalToBitstreamMs, p.avgSendMs,
        trackDescription(p.tracks[0]), trackDescription(p.tracks[1]), peers);
}

std::optional<std::string> networkLine(const std::vector<NetworkPartFigures>& parts) {
    if (parts.empty()) return std::nullopt;
    std::string line = "Rede: ";
    bool first = true;
    for (const auto& p : parts) {
        // Appears only while the viewer is between tracks; a viewer routed to no track reads "indo
        // para nada". Two empty values compare equal and add nothing.
        std::string heading = p.routedTrack != p.sendingTrack
                                  ? fmt::format(" (indo para {})", trackWord(p.routedTrack))
                                  : std::string();
        line += fmt::format("{}{} {}{} {:.0f} kbps, perda {}{} (residual {}), REMB {}, RTT {}",
                            first ? "" : " | ", p.id, trackWord(p.sendingTrack), heading,
                            p.videoKbps, percentOrDash(p.nackLossPercent, "%"),
                            p.nackLossFresh ? "" : " velha",
                            percentOrDash(p.reportLossPercent, "%"),
                            p.rembKbps ? fmt::format("{:.0f} kbps", *p.rembKbps) : std::string("-"),
                            percentOrDash(p.rttMs, " ms"));
        first = false;
    }
    return line;
}

std::string soundLine(const SoundStats& s, uint64_t listeners, double dt) {
    // Bytes to kbit/s: 12000 bytes over 1 s give 96.
    const double kbps = double(s.bytes) * 8.0 / 1000.0 / dt;
    // Microseconds in total to milliseconds a frame; without frames it stays 0 instead of dividing
    // by zero.
    const double avgMs = s.frames ? double(s.encodeMicros) / 1000.0 / double(s.frames) : 0.0;
    // Full scale is 1.0, so a peak of 0.5 reads -6.0 dBFS. Silence has no finite logarithm and
    // shows a dash.
    const std::string peak =
        s.peak > 0 ? fmt::format("{:.1f} dBFS", 20.0 * std::log10(double(s.peak))) : std::string("-");
    return fmt::format("Som: {} ouvindo, {} quadros, {} zerados, {:.0f} kbps, encode {:.3f} ms (máx "
                       "{:.3f}), pico {}, {} descontinuidades, {} saltos",
                       listeners, s.frames, s.silentFrames, kbps, avgMs,
                       double(s.maxEncodeMicros) / 1000.0, peak, s.discontinuities, s.jumps);
}

} // namespace tz
