#include "srtpsession.hpp"

#include "logger.hpp"
#include "loop.hpp"

#include <srtp2/srtp.h>

#include <stdexcept>

namespace rtc::impl {
namespace {

srtp_t createSession(const SrtpKeyMaterial& keys, const binary& keySalt, bool outbound) {
    srtp_policy_t policy{};
    switch (keys.profile) {
    case 0x0001: // SRTP_AES128_CM_HMAC_SHA1_80
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
    case 0x0002: // SRTP_AES128_CM_HMAC_SHA1_32
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
    default: throw std::runtime_error("SRTP: unsupported protection profile");
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(keySalt.data()));
    policy.window_size = 1024;
    // Retransmissions answer NACKs with the very packet sent before.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    srtp_t session = nullptr;
    const auto status = srtp_create(&session, &policy);
    if (status != srtp_err_status_ok)
        throw std::runtime_error("SRTP: session creation failed (" + std::to_string(int(status)) + ")");
    return session;
}

} // namespace

SrtpSession::SrtpSession(const SrtpKeyMaterial& keys) {
    initSrtpOnce();
    mOut = createSession(keys, keys.localKeySalt, true);
    try {
        mIn = createSession(keys, keys.remoteKeySalt, false);
    } catch (...) {
        srtp_dealloc(mOut);
        throw;
    }
}

SrtpSession::~SrtpSession() {
    srtp_dealloc(mOut);
    srtp_dealloc(mIn);
}

bool SrtpSession::protectRtp(binary& packet) {
    if (packet.size() < 12) return false;
    const size_t size = packet.size();
    packet.resize(size + SRTP_MAX_TRAILER_LEN);
    int length = int(size);
    srtp_err_status_t status;
    {
        std::lock_guard lock(mOutMutex);
        status = srtp_protect(mOut, packet.data(), &length);
        if (status != srtp_err_status_ok && mWarnings++ < 10)
            RTC_LOG(Warning, "SRTP: protecting an RTP packet failed (" + std::to_string(int(status)) + ")");
    }
    if (status != srtp_err_status_ok) {
        packet.resize(size);
        return false;
    }
    packet.resize(size_t(length));
    return true;
}

bool SrtpSession::protectRtcp(binary& packet) {
    if (packet.size() < 8) return false;
    const size_t size = packet.size();
    packet.resize(size + SRTP_MAX_TRAILER_LEN + 4);
    int length = int(size);
    srtp_err_status_t status;
    {
        std::lock_guard lock(mOutMutex);
        status = srtp_protect_rtcp(mOut, packet.data(), &length);
        if (status != srtp_err_status_ok && mWarnings++ < 10)
            RTC_LOG(Warning, "SRTP: protecting an RTCP packet failed (" + std::to_string(int(status)) + ")");
    }
    if (status != srtp_err_status_ok) {
        packet.resize(size);
        return false;
    }
    packet.resize(size_t(length));
    return true;
}

bool SrtpSession::unprotectRtcp(binary& packet) {
    int length = int(packet.size());
    const auto status = srtp_unprotect_rtcp(mIn, packet.data(), &length);
    if (status != srtp_err_status_ok) {
        RTC_LOG(Debug, "SRTP: dropped an RTCP packet that failed to unprotect (" +
                           std::to_string(int(status)) + ")");
        return false;
    }
    packet.resize(size_t(length));
    return true;
}

bool SrtpSession::unprotectRtp(binary& packet) {
    int length = int(packet.size());
    const auto status = srtp_unprotect(mIn, packet.data(), &length);
    if (status != srtp_err_status_ok) return false;
    packet.resize(size_t(length));
    return true;
}

} // namespace rtc::impl
