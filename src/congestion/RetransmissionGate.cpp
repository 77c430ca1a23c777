/*
 * Notes each outgoing RTP packet's size and departure, then rewrites incoming RTCP NACKs so that
 * they list just the packets allowed another send. outgoing() fills a ring keyed by sequence
 * number; incoming() refills a byte budget and passes each control message to trimCompound(),
 * which asks mayResendLocked() about every sequence listed for this SSRC. Ring and budget share
 * mutex_, held by both entry points for their whole loop.
 */
#include "congestion/RetransmissionGate.h"

#include <algorithm>
#include <vector>

namespace tz {

namespace {

unsigned byteAt(const rtc::binary& b, size_t i) { return std::to_integer<unsigned>(b[i]); }

uint32_t read32(const rtc::binary& b, size_t i) {
    return uint32_t(byteAt(b, i)) << 24 | uint32_t(byteAt(b, i + 1)) << 16 | uint32_t(byteAt(b, i + 2)) << 8 |
           uint32_t(byteAt(b, i + 3));
}

void put16(rtc::binary& b, uint16_t v) {
    b.push_back(std::byte(v >> 8));
    b.push_back(std::byte(v));
}

} // namespace

RetransmissionGate::RetransmissionGate(const IClock& clock, uint32_t ssrc, std::function<uint32_t()> rateKbps,
                                       Settings settings, std::function<void(uint16_t)> onResend,
                                       std::function<uint32_t()> queueMs)
    : clock_(clock), ssrc_(ssrc), rateKbps_(std::move(rateKbps)), settings_(settings), onResend_(std::move(onResend)),
      queueMs_(std::move(queueMs)) {}

void RetransmissionGate::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
        if (!m || m->type != rtc::Message::Binary || m->size() < 12 || (byteAt(*m, 0) >> 6) != 2) continue;
        const auto sequence = uint16_t(byteAt(*m, 2) << 8 | byteAt(*m, 3));
        // The 1024 slots divide 65536 evenly, so slots stay in step when the sequence wraps: 65535
        // lands in slot 1023 and 0 in slot 0. A newer packet overwrites the older one.
        sent_[sequence % sent_.size()] = Sent{sequence, true, uint32_t(m->size()), now, 0};
    }
}

// More than a query: a yes spends the packet's bytes and stamps resentAt, while a refusal changes
// nothing. The caller holds mutex_, and onResend_ runs under it, so that callback must not call
// back into the gate.
bool RetransmissionGate::mayResendLocked(uint16_t sequence, int64_t now, int64_t repeat) {
    Sent& s = sent_[sequence % sent_.size()];
    if (!s.known || s.sequence != sequence) return false; // never sent, or long gone
    if (now - s.sentAt > clock_.msToTicks(settings_.maxAgeMs)) return false;
    if (s.resentAt != 0 && now - s.resentAt < repeat) return false;
    if (tokens_ < double(s.bytes)) return false;
    tokens_ -= double(s.bytes);
    s.resentAt = now;
    if (onResend_) onResend_(sequence);
    return true;
}

// Other RTCP packets are copied through and NACKs for this SSRC rebuilt. When no sequence was
// refused, the rebuilt copy is discarded and the buffer stays byte for byte as it came.
bool RetransmissionGate::trimCompound(rtc::binary& compound, int64_t now, int64_t repeat) {
    rtc::binary out;
    out.reserve(compound.size());
    bool changed = false;
    size_t offset = 0;
    while (offset + 4 <= compound.size()) {
        if ((byteAt(compound, offset) >> 6) != 2) break;
        const size_t length = (size_t(byteAt(compound, offset + 2)) << 8 | byteAt(compound, offset + 3)) * 4 + 4;
        if (offset + length > compound.size()) break;
        const bool nack = byteAt(compound, offset + 1) == 205 && (byteAt(compound, offset) & 0x1F) == 1 &&
                          length >= 12 && read32(compound, offset + 8) == ssrc_;
        if (!nack) {
            out.insert(out.end(), compound.begin() + std::ptrdiff_t(offset),
                       compound.begin() + std::ptrdiff_t(offset + length));
            offset += length;
            continue;
        }
        std::vector<uint16_t> kept;
        for (size_t at = offset + 12; at + 4 <= offset + length; at += 4) {
            const auto pid = uint16_t(byteAt(compound, at) << 8 | byteAt(compound, at + 1));
            const auto mask = uint16_t(byteAt(compound, at + 2) << 8 | byteAt(compound, at + 3));
            // Step 0 is the PID itself and step n is mask bit n - 1: PID 100 with mask 0x0005
            // lists 100, 101 and 103.
            for (unsigned bit = 0; bit <= 16; ++bit) {
                if (bit != 0 && !(mask & (1u << (bit - 1)))) continue;
                const auto sequence = uint16_t(pid + bit);
                if (mayResendLocked(sequence, now, repeat)) kept.push_back(sequence);
                else changed = true;
            }
        }
        if (!kept.empty()) {
            // The same header and SSRCs, then the kept packets as PID + bitmask items.
            const size_t start = out.size();
            out.insert(out.end(), compound.begin() + std::ptrdiff_t(offset),
                       compound.begin() + std::ptrdiff_t(offset + 12));
            for (size_t i = 0; i < kept.size();) {
                const uint16_t pid = kept[i++];
                uint16_t mask = 0;
                // The difference wraps at 16 bits, so 0 follows 65535 at distance 1. From PID 100,
                // 116 still fits as the top mask bit, while 117 starts a new item.
                while (i < kept.size() && uint16_t(kept[i] - pid) >= 1 && uint16_t(kept[i] - pid) <= 16)
                    mask |= uint16_t(1u << (uint16_t(kept[i++] - pid) - 1));
                put16(out, pid);
                put16(out, mask);
            }
            const size_t words = (out.size() - start) / 4 - 1;
            out[start + 2] = std::byte(words >> 8);
            out[start + 3] = std::byte(words);
        }
        offset += length;
    }
    if (changed) compound = std::move(out);
    return !compound.empty();
}

void RetransmissionGate::incoming(rtc::message_vector& messages, const rtc::message_callback&) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    // The bucket fills at the share of the path's rate, holding half a second of it.
    const double perSecond = settings_.share * double(rateKbps_()) * 125.0;
    if (filledAt_ != 0) {
        const double seconds = double(now - filledAt_) / double(clock_.ticksPerSecond());
        // The cap uses the current rate, so a rate drop also cuts tokens saved up earlier.
        tokens_ = std::min(perSecond / 2, tokens_ + perSecond * std::max(0.0, seconds));
    } else {
        tokens_ = perSecond / 2;
    }
    filledAt_ = now;
    // A copy resent into a queue arrives that much later.
    const int64_t repeat = clock_.msToTicks(settings_.repeatMs + (queueMs_ ? int64_t(queueMs_()) : 0));
    auto keep = messages.begin();
    for (auto& m : messages) {
        if (m && m->type == rtc::Message::Control && !trimCompound(*m, now, repeat)) continue;
        *keep++ = std::move(m);
    }
    messages.erase(keep, messages.end());
}

} // namespace tz
