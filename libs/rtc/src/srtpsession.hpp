#pragma once
// SRTP and SRTCP (RFC 3711) with libsrtp2, keyed from the DTLS handshake.
#include "dtlstransport.hpp"

#include <mutex>

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::impl {

class SrtpSession {
public:
    explicit SrtpSession(const SrtpKeyMaterial& keys); // throws std::runtime_error
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Protects in place; the buffer grows by the authentication tag. Thread safe.
    bool protectRtp(binary& packet);
    bool protectRtcp(binary& packet);
    // Unprotects in place. Called on the network thread only.
    bool unprotectRtcp(binary& packet);
    bool unprotectRtp(binary& packet);

private:
    enum class Kind { Rtp, Rtcp };
    bool protect(binary& packet, Kind kind);

    std::mutex mOutMutex;
    srtp_ctx_t* mOut = nullptr;
    srtp_ctx_t* mIn = nullptr;
    unsigned mWarnings = 0;
};

} // namespace rtc::impl
