#pragma once
// DTLS 1.2 over the ICE component (RFC 5764 / RFC 8827): OpenSSL with a memory BIO for
// received datagrams and a BIO of our own that sends each record batch as one datagram.
#include "rtc/common.hpp"

#include <functional>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::impl {

// A fresh ECDSA P-256 self-signed certificate and its SHA-256 fingerprint.
class Certificate {
public:
    Certificate(); // throws std::runtime_error
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return mCert; }
    EVP_PKEY* key() const { return mKey; }
    const string& fingerprint() const { return mFingerprint; } // "AB:CD:..." (SHA-256)

private:
    EVP_PKEY* mKey = nullptr;
    X509* mCert = nullptr;
    string mFingerprint;
};

// "AB:CD:..." of a certificate for an algorithm name of the a=fingerprint attribute
// ("sha-1", "sha-224", "sha-256", "sha-384", "sha-512"); nullopt for another name.
optional<string> certificateFingerprint(X509* cert, const string& algorithm);

struct SrtpKeyMaterial {
    uint16_t profile = 0; // SRTP protection profile id (RFC 5764, RFC 7714)
    binary localKeySalt;  // master key then master salt, what we protect with
    binary remoteKeySalt; // what the peer protects with
};

class DtlsTransport {
public:
    enum class Event { None, Connected, Failed, Closed };
    using SendFunction = std::function<void(const byte* data, size_t size)>;

    DtlsTransport(shared_ptr<Certificate> certificate, bool client, string fingerprintAlgorithm,
                  string expectedFingerprint, SendFunction send);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    bool isClient() const { return mClient; }
    bool isConnected() const { return mConnected; }
    // The client sends its hello; the server waits for it.
    Event start();
    // A received DTLS datagram (first byte 20 to 63).
    Event incoming(const byte* data, size_t size);
    // Retransmits the last flight when its timer expired.
    Event handleTimeout();
    // Sends close_notify once connected.
    void shutdown();

    const SrtpKeyMaterial& keys() const { return mKeys; }
    const string& failure() const { return mFailure; }

private:
    Event step();
    Event fail(string why);
    Event finishHandshake();

    shared_ptr<Certificate> mCertificate;
    bool mClient;
    string mAlgorithm;
    string mExpectedFingerprint;
    SendFunction mSend;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    BIO* mIn = nullptr; // owned by mSsl
    bool mStarted = false;
    bool mConnected = false;
    bool mDone = false; // failed or closed
    SrtpKeyMaterial mKeys;
    string mFailure;
};

} // namespace rtc::impl
