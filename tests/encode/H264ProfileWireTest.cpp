// What a viewer's RTP stream carries for each H.264 profile a track can take: the
// software encoder's output through the peer's packetizer, taken apart again as a
// browser's depacketizer would, with its parameter sets read and its pictures decoded.
#include "encode/linux/LavcEncoder.h"
#include "peers/CodecPacketizer.h"

#include "EncodeTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tz;

namespace {

constexpr int64_t kFreq = 10'000'000;

// A NAL unit's RBSP (emulation-prevention bytes removed), read bit by bit.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& nal) {
        for (size_t i = 1; i < nal.size(); ++i) {
            if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            rbsp_.push_back(nal[i]);
        }
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_)
            v = (v << 1) | (pos_ / 8 < rbsp_.size() ? (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1 : 0);
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bits(1) == 0 && zeros < 32) ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
};

// Reassembles the NAL units of H.264 RTP payloads (single NAL, STAP-A, FU-A).
class Depacketizer {
public:
    // Returns the access unit in Annex B form when this packet ends one (marker bit).
    std::optional<std::vector<uint8_t>> add(const rtc::binary& packet) {
        const auto* header = reinterpret_cast<const rtc::RtpHeader*>(packet.data());
        size_t offset = header->getSize();
        if (header->extension()) {
            const auto* ext = reinterpret_cast<const uint8_t*>(packet.data()) + offset;
            offset += 4 + 4 * size_t((ext[2] << 8) | ext[3]);
        }
        const auto* p = reinterpret_cast<const uint8_t*>(packet.data()) + offset;
        const size_t n = packet.size() - offset;
        const int type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            unit(p, n);
        } else if (type == 24) {
            for (size_t i = 1; i + 2 <= n;) {
                const size_t size = size_t(p[i] << 8 | p[i + 1]);
                unit(p + i + 2, size);
                i += 2 + size;
            }
        } else if (type == 28) {
            if (p[1] & 0x80) fragment_.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
            fragment_.insert(fragment_.end(), p + 2, p + n);
            if (p[1] & 0x40) unit(fragment_.data(), fragment_.size());
        }
        if (!header->marker()) return std::nullopt;
        return std::exchange(accessUnit_, {});
    }
    std::vector<std::vector<uint8_t>> units; // every NAL unit seen

private:
    void unit(const uint8_t* p, size_t n) {
        units.emplace_back(p, p + n);
        accessUnit_.insert(accessUnit_.end(), {0, 0, 0, 1});
        accessUnit_.insert(accessUnit_.end(), p, p + n);
    }
    std::vector<uint8_t> fragment_;
    std::vector<uint8_t> accessUnit_;
};

} // namespace

TEST(H264ProfileOnTheWire, EachViewerGetsTheProfileItsAnswerAccepts) {
    struct Case {
        const char* viewer;
        H264Profile profile;    // the track's decision
        uint8_t payloadType;    // the one its answer kept
        uint32_t profileIdc;
        uint32_t constraintMask; // constraint_set flags that must be set (set0 is bit 7)
        uint32_t entropyCoding;  // CAVLC 0, CABAC 1
    };
    const Case cases[] = {
        {"answer with only 98", H264Profile::ConstrainedBaseline, 98, 66, 0x40, 0},
        {"answer with 96", H264Profile::High, 96, 100, 0x0C, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewer);
        ManualClock clock{kFreq};
        LavcEncoder encoder{LavcFamily::Software, clock};
        MemoryDevice software{"libx264 (software)", "", -1};
        VideoDevice device = memoryVideoDevice(software);
        const EncoderConfig config{Codec::H264, 640, 360, 30, 1500, c.profile};
        ASSERT_TRUE(encoder.open(device, config)) << encoder.lastError();

        auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(1234, "vazezizidar", 96, 90000);
        CodecPacketizer packetizer(rtpConfig);
        rtpConfig->payloadType = c.payloadType; // as the accepted answer sets them
        packetizer.setPayloadTypes(c.payloadType, 45);

        test::Nv12Picture picture(640, 360);
        std::mt19937 rng(7);
        test::Decoder decoder("h264");
        ASSERT_TRUE(decoder.ok());
        Depacketizer depacketizer;
        int decoded = 0;
        const int frames = 45;
        for (int i = 0; i < frames; ++i) {
            if (i == 40) encoder.requestKeyframe(); // more than a second in: a second IDR
            picture.noise(rng);
            const int64_t ts = kFreq + i * kFreq / 30;
            EncodedFrame out;
            ASSERT_TRUE(encoder.encode(picture.surface, ts, out)) << "frame " << i;
            const auto* bytes = reinterpret_cast<const std::byte*>(out.data);
            rtc::message_vector batch{rtc::make_message(rtc::binary(bytes, bytes + out.size),
                                                        std::make_shared<rtc::FrameInfo>(uint32_t(3000 * i)))};
            packetizer.outgoing(batch, nullptr);
            ASSERT_FALSE(batch.empty());
            for (const auto& packet : batch) {
                EXPECT_EQ(reinterpret_cast<const rtc::RtpHeader*>(packet->data())->payloadType(), c.payloadType);
                if (auto unit = depacketizer.add(*packet)) {
                    ASSERT_NE(decoder.decode(unit->data(), unit->size()), nullptr) << "frame " << i;
                    ++decoded;
                }
            }
        }
        EXPECT_EQ(decoded, frames);

        int spsCount = 0, ppsCount = 0;
        for (const auto& nal : depacketizer.units) {
            const int type = nal[0] & 0x1F;
            if (type == 7) {
                ++spsCount;
                BitReader sps(nal);
                EXPECT_EQ(sps.bits(8), c.profileIdc) << "profile_idc";
                EXPECT_EQ(sps.bits(8) & c.constraintMask, c.constraintMask) << "constraint_set flags";
                EXPECT_EQ(sps.bits(8), h264LevelFor(640, 360, 30)) << "level_idc";
            } else if (type == 8) {
                ++ppsCount;
                BitReader pps(nal);
                pps.ue(); // pic_parameter_set_id
                pps.ue(); // seq_parameter_set_id
                EXPECT_EQ(pps.bits(1), c.entropyCoding) << "entropy_coding_mode_flag";
            }
        }
        EXPECT_EQ(spsCount, 2); // ahead of each of the two IDRs
        EXPECT_EQ(ppsCount, 2);
    }
}
