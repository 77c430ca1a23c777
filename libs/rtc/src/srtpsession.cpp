/*
 * Protects outgoing and unprotects incoming media with two libsrtp sessions, one keyed with the
 * local key and salt, the other with the remote ones. Senders share the outbound session and its
 * counters, so mOutMutex serialises them. The inbound session has no lock and depends on being
 * used from one thread at a time.
 */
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
        // The short tag of this profile applies to RTP only; RTCP keeps the 80-bit tag, as RFC
        // 5764 defines it.
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
    case 0x0007: // SRTP_AEAD_AES_128_GCM (RFC 7714)
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        break;
    default: throw std::runtime_error("SRTP: unsupported protection profile");
    }
    // A wildcard policy lets one session serve every SSRC in its direction, so streams need not be
    // registered beforehand.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    // The buffer holds the master key followed by the salt. The policy only borrows it, and
    // srtp_create has read it by the time it returns, so it need not outlive this function.
    policy.key = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(keySalt.data()));
    // The replay window is counted in packets: one that arrives further than this behind the
    // newest is rejected.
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

// libsrtp's calls for one kind of packet.
struct Transform {
    const char* name;
    size_t minimumSize;  // the fixed header
    size_t trailerRoom;  // the most protection adds (SRTCP also appends its index)
    srtp_err_status_t (*protect)(srtp_t, void*, int*);
    srtp_err_status_t (*unprotect)(srtp_t, void*, int*);
};
const Transform kRtp{"RTP", 12, SRTP_MAX_TRAILER_LEN, srtp_protect, srtp_unprotect};
const Transform kRtcp{"RTCP", 8, SRTP_MAX_TRAILER_LEN + 4, srtp_protect_rtcp, srtp_unprotect_rtcp};

// In place; a packet that fails keeps its length.
srtp_err_status_t unprotect(const Transform& transform, srtp_t session, binary& packet) {
    int length = int(packet.size());
    const auto status = transform.unprotect(session, packet.data(), &length);
    if (status == srtp_err_status_ok) packet.resize(size_t(length));
    return status;
}

} // namespace

SrtpSession::SrtpSession(const SrtpKeyMaterial& keys) {
    initSrtpOnce();
    mOut = createSession(keys, keys.localKeySalt, true);
    try {
        mIn = createSession(keys, keys.remoteKeySalt, false);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the session
        // already created is released by hand.
        srtp_dealloc(mOut);
        throw;
    }
}

SrtpSession::~SrtpSession() {
    srtp_dealloc(mOut);
    srtp_dealloc(mIn);
}

bool SrtpSession::protectRtp(binary& packet) { return protect(packet, Kind::Rtp); }
bool SrtpSession::protectRtcp(binary& packet) { return protect(packet, Kind::Rtcp); }

// libsrtp writes the tag behind the data, so the buffer first grows by the most that can be added
// and is then trimmed. Under the 80-bit profile a 100-byte RTP packet ends at 110 bytes. After a
// failure the old length is restored, though the contents may have changed.
bool SrtpSession::protect(binary& packet, Kind kind) {
    const Transform& transform = kind == Kind::Rtcp ? kRtcp : kRtp;
    if (packet.size() < transform.minimumSize) return false;
    const size_t size = packet.size();
    packet.resize(size + transform.trailerRoom);
    int length = int(size);
    srtp_err_status_t status;
    {
        std::lock_guard lock(mOutMutex);
        status = transform.protect(mOut, packet.data(), &length);
        // The counter moves only on failures and under mOutMutex; after ten warnings it keeps a
        // failing session from flooding the log.
        if (status != srtp_err_status_ok && mWarnings++ < 10)
            RTC_LOG(Warning, string("SRTP: protecting an ") + transform.name + " packet failed (" +
                                 std::to_string(int(status)) + ")");
    }
    packet.resize(status == srtp_err_status_ok ? size_t(length) : size);
    return status == srtp_err_status_ok;
}

bool SrtpSession::unprotectRtcp(binary& packet) {
    const auto status = unprotect(kRtcp, mIn, packet);
    if (status != srtp_err_status_ok) {
        RTC_LOG(Debug, "SRTP: dropped an RTCP packet that failed to unprotect (" +
                           std::to_string(int(status)) + ")");
        return false;
    }
    return true;
}

// Failures are reported through the result alone, without the log line that RTCP gets.
bool SrtpSession::unprotectRtp(binary& packet) { return unprotect(kRtp, mIn, packet) == srtp_err_status_ok; }

} // namespace rtc::impl
