/*
 * Builds statistics records by hand and compares the Portuguese status text made from them,
 * character for character or by a fragment. Each test covers the usual figures and the forms used
 * when a figure is missing, stale or zero.
 */
#include "broadcast/StatusLines.h"

#include <gtest/gtest.h>

using namespace tz;

TEST(StatusLines, PipelineLineWithOneTrackClosed) {
    PipelineStats p;
    p.sourceFps = 59.6;
    p.repeatedFps = 0.4;
    p.avgScaleMs = 0.4321;
    p.avgArrivalToBitstreamMs = 3.456;
    p.avgSendMs = 0.0125;
    // tracks[1] keeps its defaults here, which is what makes the line say "Baixa: fechada".
    p.tracks[0] = {1, 1280, 720, Codec::H264, 60, 2.345, 4.5, 3980.4, 27.25, 1};
    EXPECT_EQ(pipelineLine(p, 0),
              "fonte 60 fps (+0 repetidos), escala 0.432 ms, chegada->bitstream 3.46 ms, envio "
              "0.013 ms; Alta: 1280x720 H.264 60 fps, encode 2.35 ms (máx 4.50), 3980 kbps, QP "
              "27.2, 1 IDR; Baixa: fechada; 0 peer(s)");
    p.tracks[1] = {1, 960, 540, Codec::AV1, 30, 1, 1, 1500, 0, 0};
    EXPECT_NE(pipelineLine(p, 2).find("Baixa: 960x540 AV1 30 fps"), std::string::npos);
}

TEST(StatusLines, NetworkLineParts) {
    EXPECT_FALSE(networkLine({}).has_value());
    NetworkPartFigures a;
    a.id = "v1";
    a.sendingTrack = TrackId::Low;
    a.routedTrack = TrackId::High;
    a.videoKbps = 1499.6;
    a.nackLossPercent = 2.25;
    // A stale figure is still printed, but marked "velha". 2.25 is an exact tie in binary, so one
    // decimal gives 2.2.
    a.nackLossFresh = false;
    a.rembKbps = 2500.2;
    a.rttMs = 12.34;
    NetworkPartFigures b;
    b.id = "v2";
    b.sendingTrack = TrackId::High;
    b.routedTrack = std::nullopt;
    // A reported zero prints as "0.0%", while the unset figure in a prints as "-".
    b.reportLossPercent = 0.0;
    EXPECT_EQ(*networkLine({a, b}),
              "Rede: v1 Baixa (indo para Alta) 1500 kbps, perda 2.2% velha (residual -), REMB 2500 "
              "kbps, RTT 12.3 ms | v2 Alta (indo para nada) 0 kbps, perda - (residual 0.0%), "
              "REMB -, RTT -");
}

TEST(StatusLines, SoundLine) {
    SoundStats s;
    s.frames = 50;
    s.silentFrames = 5;
    s.bytes = 12000;
    // Total over all frames: 5000 / 50 = 100 µs, printed as 0.100 ms. Likewise 12000 bytes x 8
    // over 1.0 s gives 96 kbps.
    s.encodeMicros = 5000;
    s.maxEncodeMicros = 250;
    s.peak = 0.5f;
    s.discontinuities = 1;
    EXPECT_EQ(soundLine(s, 2, 1.0),
              "Som: 2 ouvindo, 50 quadros, 5 zerados, 96 kbps, encode 0.100 ms (máx 0.250), pico "
              "-6.0 dBFS, 1 descontinuidades, 0 saltos");
    // A zero peak has no finite decibel value, so "-" is printed; zero frames must give a mean of
    // 0.000 instead of a division by zero.
    s.peak = 0;
    s.frames = 0;
    EXPECT_NE(soundLine(s, 2, 2.0).find("48 kbps, encode 0.000 ms (máx 0.250), pico -,"), std::string::npos);
}
