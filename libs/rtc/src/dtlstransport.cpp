/*
 * Runs one DTLS 1.2 session whose handshake yields the SRTP keys, without touching a socket
 * itself. Received datagrams enter a memory BIO through incoming(), OpenSSL consumes them in
 * step() or in the read loop, and what it writes leaves through a custom BIO that calls mSend.
 * Once the handshake completes, finishHandshake() checks the peer's certificate against the
 * expected fingerprint before it exports keys. Errors end in fail(), and mDone then makes later
 * calls return without work. A client must call start() to begin, and the owner has to call
 * handleTimeout() for lost flights to be sent again.
 */
#include "dtlstransport.hpp"

#include "logger.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {
namespace {

constexpr int kMtu = 1200; // leaves room for the ICE/TURN and IP overhead on any path

// ERR_get_error() removes the oldest entry on each call, so this empties the calling thread's
// error queue; a second call straight after would give "unknown error".
string openSslError() {
    string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown error" : text;
}

// Two hex digits per byte with colons between them, so the bytes 0xAB 0x05 become "AB:05"; a size
// of zero gives an empty string.
string hexFingerprint(const unsigned char* digest, unsigned int size) {
    static const char* digits = "0123456789ABCDEF";
    string out;
    for (unsigned int i = 0; i < size; ++i) {
        if (i) out += ':';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Outgoing side: every BIO write is one datagram handed to the ICE component.
int bioWrite(BIO* bio, const char* data, int size) {
    // The BIO only borrows this pointer to the transport's mSend, which therefore has to outlive
    // it and stay at the same address.
    auto* send = static_cast<DtlsTransport::SendFunction*>(BIO_get_data(bio));
    if (size <= 0) return 0;
    if (send && *send) (*send)(reinterpret_cast<const byte*>(data), size_t(size));
    // The whole datagram counts as written whatever became of it, since the callback reports no
    // result. A lost handshake datagram is made up for by retransmission.
    return size;
}

long bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    // Must report success: OpenSSL flushes after writing a flight and takes zero or less as a
    // failed write.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
    }
}

int bioCreate(BIO* bio) {
    // OpenSSL refuses to write to a BIO that is not marked as initialised. The data pointer stays
    // null until the DtlsTransport constructor sets it.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bioDestroy(BIO* bio) {
    if (!bio) return 0;
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* outgoingMethod() {
    // Built once, on first use, and shared by every transport; the per-session state lives in the
    // BIO's data pointer, not here.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc dtls out");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

// Retransmission timer: start lower than OpenSSL's one second, as browsers do.
unsigned int timerCallback(SSL*, unsigned int previousUs) {
    // Zero means that no interval has been set yet. The waits are then 400 ms, 800 ms, 1.6 s, 3.2
    // s and 6.4 s; the next doubling would be 12.8 s and is capped at 10 s, which also keeps the
    // multiplication from overflowing.
    if (previousUs == 0) return 400000;
    return std::min(previousUs * 2, 10000000u);
}

int acceptAnyCertificate(int, X509_STORE_CTX*) {
    // Self-signed by design; the fingerprint from the answer authenticates it after the handshake.
    return 1;
}

// The match is exact and in lower case; a null result becomes nullopt in certificateFingerprint(),
// which makes the handshake fail.
const EVP_MD* digestFor(const string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

// Hex digits compare without regard to case, so "ab:cd" matches "AB:CD". The size test comes first
// because std::equal is given no end for b.
bool sameFingerprint(const string& a, const string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

// ---------------------------------------------------------------- Certificate

Certificate::Certificate() {
    mKey = EVP_EC_gen("P-256");
    if (!mKey) throw std::runtime_error("DTLS: key generation failed: " + openSslError());
    mCert = X509_new();
    if (!mCert) throw std::runtime_error("DTLS: certificate allocation failed");

    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(mCert));
    BN_free(bn);

    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(mCert, 2);
    // Valid from one day ago, so that a peer whose clock runs behind does not see a certificate
    // from the future, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(mCert), -3600L * 24);
    X509_gmtime_adj(X509_getm_notAfter(mCert), 3600L * 24 * 30);
    X509_set_pubkey(mCert, mKey);
    X509_NAME* name = X509_get_subject_name(mCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
    X509_set_issuer_name(mCert, name);
    // Signing comes after every field is set, because the signature covers them; it returns the
    // signature's size, or zero on failure. The destructor does not run when a constructor throws,
    // hence the frees by hand.
    if (!X509_sign(mCert, mKey, EVP_sha256())) {
        X509_free(mCert);
        EVP_PKEY_free(mKey);
        throw std::runtime_error("DTLS: certificate signing failed: " + openSslError());
    }
    // The digest covers the signature too, so it can only be taken once the certificate is signed.
    mFingerprint = certificateFingerprint(mCert, "sha-256").value_or("");
}

Certificate::~Certificate() {
    X509_free(mCert);
    EVP_PKEY_free(mKey);
}

optional<string> certificateFingerprint(X509* cert, const string& algorithm) {
    const EVP_MD* md = digestFor(algorithm);
    if (!md || !cert) return nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!X509_digest(cert, md, digest, &size)) return nullopt;
    return hexFingerprint(digest, size);
}

// ---------------------------------------------------------------- DtlsTransport

DtlsTransport::DtlsTransport(shared_ptr<Certificate> certificate, bool client,
                             string fingerprintAlgorithm, string expectedFingerprint,
                             SendFunction send)
    : mCertificate(std::move(certificate)), mClient(client),
      mAlgorithm(std::move(fingerprintAlgorithm)),
      mExpectedFingerprint(std::move(expectedFingerprint)), mSend(std::move(send)) {
    // The error queue belongs to the thread, not the session; entries left by earlier calls would
    // otherwise show up in the messages below.
    ERR_clear_error();
    mCtx = SSL_CTX_new(DTLS_method());
    if (!mCtx) throw std::runtime_error("DTLS: context creation failed: " + openSslError());
    SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_set_options(mCtx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    // On the server side these flags request a client certificate and abort the handshake if none
    // comes, so both roles have a certificate to compare.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // Only ECDSA suites are listed, which fits the P-256 key of Certificate.
    SSL_CTX_set_cipher_list(mCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:"
                                  "ECDHE-ECDSA-AES256-SHA");
    if (SSL_CTX_use_certificate(mCtx, mCertificate->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(mCtx, mCertificate->key()) != 1 ||
        SSL_CTX_check_private_key(mCtx) != 1) {
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS: certificate setup failed: " + openSslError());
    }
    // Note: returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(mCtx, "SRTP_AES128_CM_SHA1_80") != 0) {
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS: use_srtp setup failed: " + openSslError());
    }

    mSsl = SSL_new(mCtx);
    if (!mSsl) {
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS: session creation failed: " + openSslError());
    }
    mIn = BIO_new(BIO_s_mem());
    // An empty memory BIO then asks for a retry instead of signalling end of file, so running out
    // of input surfaces as SSL_ERROR_WANT_READ and not as a broken connection.
    BIO_set_mem_eof_return(mIn, -1);
    BIO* out = BIO_new(outgoingMethod());
    BIO_set_data(out, &mSend);
    // Hands both BIOs over to mSsl; mIn stays usable for writing until SSL_free() and must not be
    // freed separately.
    SSL_set_bio(mSsl, mIn, out);
    SSL_set_mtu(mSsl, kMtu);
    DTLS_set_timer_cb(mSsl, timerCallback);
    if (mClient) SSL_set_connect_state(mSsl);
    else SSL_set_accept_state(mSsl);
}

DtlsTransport::~DtlsTransport() {
    // Frees both BIOs as well. This happens before the members are destroyed, so the outgoing BIO
    // never outlives the mSend it points to.
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
}

DtlsTransport::Event DtlsTransport::start() {
    if (mStarted || mDone) return Event::None;
    mStarted = true;
    if (!mClient) return Event::None;
    return step();
}

DtlsTransport::Event DtlsTransport::step() {
    // SSL_get_error() also looks at the thread's error queue, so a stale entry could turn a plain
    // wait for input into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(mSsl);
    if (result == 1) return finishHandshake();
    const int error = SSL_get_error(mSsl, result);
    // The handshake needs the peer's next flight; incoming() calls step() again when a datagram
    // arrives.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Event::None;
    return fail("handshake failed: " + openSslError());
}

DtlsTransport::Event DtlsTransport::fail(string why) {
    mDone = true;
    mFailure = std::move(why);
    RTC_LOG(Warning, "DTLS: " + mFailure);
    return Event::Failed;
}

DtlsTransport::Event DtlsTransport::finishHandshake() {
    // This call returns a reference of our own, released as soon as the fingerprint is computed.
    X509* peer = SSL_get1_peer_certificate(mSsl);
    if (!peer) return fail("the peer sent no certificate");
    const auto fingerprint = certificateFingerprint(peer, mAlgorithm);
    X509_free(peer);
    if (!fingerprint || !sameFingerprint(*fingerprint, mExpectedFingerprint))
        return fail("the peer's certificate does not match the fingerprint of its description");

    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(mSsl);
    if (!profile) return fail("no SRTP protection profile was negotiated");
    size_t keyLength = 0, saltLength = 0;
    switch (profile->id) {
    case SRTP_AES128_CM_SHA1_80:
    case SRTP_AES128_CM_SHA1_32:
        keyLength = 16;
        saltLength = 14;
        break;
    default: return fail("unsupported SRTP protection profile " + string(profile->name));
    }
    // With a 16-byte key and a 14-byte salt this is 60 bytes: client key at 0, server key at 16,
    // client salt at 32, server salt at 46.
    binary material(2 * (keyLength + saltLength));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    // The label's length leaves out the terminating zero, which is not part of the exporter's
    // input.
    if (SSL_export_keying_material(mSsl, reinterpret_cast<unsigned char*>(material.data()),
                                   material.size(), label, sizeof label - 1, nullptr, 0, 0) != 1)
        return fail("keying material export failed: " + openSslError());

    // client key, server key, client salt, server salt
    const byte* clientKey = material.data();
    const byte* serverKey = clientKey + keyLength;
    const byte* clientSalt = serverKey + keyLength;
    const byte* serverSalt = clientSalt + saltLength;
    auto join = [&](const byte* key, const byte* salt) {
        binary out(key, key + keyLength);
        out.insert(out.end(), salt, salt + saltLength);
        return out;
    };
    mKeys.profile = uint16_t(profile->id);
    // Each side protects with the keys of its own role, so one peer's local pair equals the
    // other's remote pair; each joined value is 30 bytes.
    mKeys.localKeySalt = mClient ? join(clientKey, clientSalt) : join(serverKey, serverSalt);
    mKeys.remoteKeySalt = mClient ? join(serverKey, serverSalt) : join(clientKey, clientSalt);
    mConnected = true;
    RTC_LOG(Debug, string("DTLS: handshake done as ") + (mClient ? "client" : "server") +
                       ", SRTP profile " + profile->name);
    return Event::Connected;
}

DtlsTransport::Event DtlsTransport::incoming(const byte* data, size_t size) {
    if (mDone || size == 0) return Event::None;
    if (!mStarted) mStarted = true; // a server answers the first hello it receives
    BIO_write(mIn, data, int(size));
    if (!mConnected) {
        const Event event = step();
        if (event != Event::None) return event;
        if (!mConnected) return Event::None;
    }
    // After the handshake only alerts matter: no application data is carried.
    char buffer[2048];
    for (;;) {
        ERR_clear_error();
        const int read = SSL_read(mSsl, buffer, sizeof buffer);
        // Data from the peer is read and discarded, so that an alert queued behind it is still
        // reached.
        if (read > 0) continue;
        const int error = SSL_get_error(mSsl, read);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Event::None;
        if (error == SSL_ERROR_ZERO_RETURN) {
            mDone = true;
            RTC_LOG(Info, "DTLS: the peer closed the connection");
            return Event::Closed;
        }
        return fail("read failed: " + openSslError());
    }
}

DtlsTransport::Event DtlsTransport::handleTimeout() {
    if (!mStarted || mConnected || mDone) return Event::None;
    ERR_clear_error();
    // Returns zero when the timer has not expired yet, so calling too early does no harm.
    if (DTLSv1_handle_timeout(mSsl) < 0) return fail("retransmission failed: " + openSslError());
    return Event::None;
}

void DtlsTransport::shutdown() {
    if (!mConnected || mDone) return;
    // Set before close_notify goes out: the peer's own answer is not awaited, and incoming()
    // ignores whatever still arrives.
    mDone = true;
    ERR_clear_error();
    SSL_shutdown(mSsl);
}

} // namespace rtc::impl
