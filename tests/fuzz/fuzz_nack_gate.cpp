// A viewer's NACKs through the gate that keeps resends to those that can still help,
// over a stream: the input is a script of steps, each
//   u8 packets sent (0-63), u8 gap between them (quarter milliseconds),
//   u16 the path's rate (kbit/s), u16 length, compound
// and the compound may be a whole UDP datagram. What the gate lets through is checked
// against what was sent: a packet it still holds, not older than a second, not resent in
// the last 100 ms, within the resend budget; and the compound it passes on lists exactly
// the packets it let through.
#include "FuzzSupport.h"
#include "base/Clock.h"
#include "congestion/RetransmissionGate.h"

#include <rtc/rtc.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr size_t kPacketBytes = 1200;

unsigned byteAt(std::string_view b, size_t i) { return uint8_t(b[i]); }
uint32_t read32(std::string_view b, size_t i) {
    return uint32_t(byteAt(b, i)) << 24 | uint32_t(byteAt(b, i + 1)) << 16 | uint32_t(byteAt(b, i + 2)) << 8 |
           byteAt(b, i + 3);
}

// The sequence numbers our NACKs in a compound list, walked as the gate walks; `whole`
// says whether the compound is whole RTCP packets end to end.
void listedSequences(std::string_view c, std::vector<uint16_t>& out, bool& whole) {
    size_t offset = 0;
    whole = true;
    while (offset + 4 <= c.size()) {
        if ((byteAt(c, offset) >> 6) != 2) break;
        const size_t length = (size_t(byteAt(c, offset + 2)) << 8 | byteAt(c, offset + 3)) * 4 + 4;
        if (offset + length > c.size()) break;
        if (byteAt(c, offset + 1) == 205 && (byteAt(c, offset) & 0x1F) == 1 && length >= 12 &&
            read32(c, offset + 8) == kSsrc) {
            for (size_t at = offset + 12; at + 4 <= offset + length; at += 4) {
                const auto pid = uint16_t(byteAt(c, at) << 8 | byteAt(c, at + 1));
                const auto mask = uint16_t(byteAt(c, at + 2) << 8 | byteAt(c, at + 3));
                out.push_back(pid);
                for (unsigned bit = 0; bit < 16; ++bit)
                    if (mask & (1u << bit)) out.push_back(uint16_t(pid + bit + 1));
            }
        }
        offset += length;
    }
    whole = offset == c.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tz::ManualClock clock;
    uint32_t rateKbps = 0;
    std::vector<uint16_t> resent;
    const tz::RetransmissionGate::Settings settings;
    auto gate = std::make_shared<tz::RetransmissionGate>(
        clock, kSsrc, [&] { return rateKbps; }, settings, [&](uint16_t s) { resent.push_back(s); },
        [] { return 0u; });
    struct Sent {
        int64_t at = 0, resentAt = 0;
        uint64_t index = 0;
        bool known = false;
    };
    std::unordered_map<uint16_t, Sent> sent;
    uint64_t sentCount = 0;
    uint16_t next = 65000; // wraps soon
    rtc::message_ptr packet = rtc::make_message(kPacketBytes, rtc::Message::Binary);
    (*packet)[0] = std::byte{0x80};

    tz::fuzz::Script script(data, size);
    while (!script.done()) {
        const int packets = script.u8() % 64;
        const int64_t gapTicks = clock.ticksPerSecond() * int64_t(script.u8()) * 250 / 1'000'000;
        rateKbps = script.u16();
        const std::string_view compound = script.bytes(script.u16());
        for (int i = 0; i < packets; ++i) {
            clock.advanceTicks(gapTicks);
            (*packet)[2] = std::byte(next >> 8);
            (*packet)[3] = std::byte(next & 0xFF);
            rtc::message_vector batch{packet};
            gate->outgoing(batch, nullptr);
            sent[next] = Sent{clock.ticksNow(), 0, sentCount++, true};
            ++next;
        }
        resent.clear();
        const auto* bytes = reinterpret_cast<const std::byte*>(compound.data());
        rtc::message_vector messages{rtc::make_message(bytes, bytes + compound.size(), rtc::Message::Control)};
        gate->incoming(messages, nullptr);

        const int64_t now = clock.ticksNow();
        const double budget = settings.share * double(rateKbps) * 125.0 / 2;
        double resentBytes = 0;
        for (uint16_t s : resent) {
            Sent& p = sent[s];
            FUZZ_CHECK(p.known);
            FUZZ_CHECK(sentCount - p.index <= 1024); // the gate still holds it
            FUZZ_CHECK(now - p.at <= clock.msToTicks(settings.maxAgeMs));
            FUZZ_CHECK(p.resentAt == 0 || now - p.resentAt >= clock.msToTicks(settings.repeatMs));
            p.resentAt = now;
            resentBytes += double(kPacketBytes);
        }
        FUZZ_CHECK(resentBytes <= budget + 1e-6);

        std::vector<uint16_t> listed;
        bool whole = true;
        if (messages.empty()) {
            FUZZ_CHECK(resent.empty());
            continue;
        }
        FUZZ_CHECK(messages.size() == 1);
        const std::string_view out(reinterpret_cast<const char*>(messages[0]->data()), messages[0]->size());
        listedSequences(out, listed, whole);
        if (out != compound) FUZZ_CHECK(whole); // a rewritten compound is whole packets
        std::vector<uint16_t> let = resent;
        std::sort(listed.begin(), listed.end());
        std::sort(let.begin(), let.end());
        FUZZ_CHECK(listed == let);
    }
    return 0;
}
