#pragma once
// The browser's side of a WebRTC connection, reduced to what a sender needs, for tests
// inside a private network namespace: a controlled ICE agent (libnice), the DTLS client
// or server and SRTP, built from our WebRTC layer's own DTLS and SRTP pieces.
#include "dtlstransport.hpp"
#include "srtpsession.hpp"

#include <rtc/rtc.hpp>

#include <agent.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtctest {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::byte;

// Waits on a predicate over state guarded by one mutex.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    // Also re-checks every few milliseconds, for state that changes without a notification.
    template <typename F> bool until(F predicate, std::chrono::milliseconds timeout = 10s) {
        // The deadline is fixed once, so frequent wake-ups cannot prolong the wait. The predicate
        // is tested before the clock, so a condition that already holds succeeds even with a zero
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed.wait_for(lock, 10ms);
        }
        return true;
    }
    template <typename F> void update(F change) {
        {
            // The mutex is not recursive, so `change` must not call until or update on the same
            // Waiter.
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// The sequence number is big-endian in bytes 2 and 3: 0x12 0x34 gives 0x1234, or 4660. The packet
// must hold at least four bytes.
inline uint16_t sequenceOf(const binary& p) {
    return uint16_t(std::to_integer<unsigned>(p[2]) << 8 | std::to_integer<unsigned>(p[3]));
}

// The browser's part, reduced to what the sender needs: a controlled ICE agent, the DTLS
// client (a=setup:active) and SRTP to read media and write RTCP.
class Answerer {
public:
    // Packets are kept decrypted and in order of arrival. The flags are only ever set, so
    // `connected` stays true after a close.
    struct Received {
        std::vector<binary> rtp;
        std::vector<binary> rtcp;
        bool connected = false, closed = false, failed = false;
    };

    // `passive`: answers a=setup:passive, so that the offerer becomes the DTLS client.
    explicit Answerer(bool alterFingerprint = false, bool passive = false)
        : mAlter(alterFingerprint), mPassive(passive) {
        mContext = g_main_context_new();
        mLoop = g_main_loop_new(mContext, FALSE);
        mThread = std::thread([this] {
            g_main_context_push_thread_default(mContext);
            g_main_loop_run(mLoop);
            g_main_context_pop_thread_default(mContext);
        });
        runSync([this] {
            mAgent = nice_agent_new_full(mContext, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
            g_object_set(mAgent, "controlling-mode", FALSE, "ice-tcp", FALSE, nullptr);
            // As the connection does: with UPnP on, gathering starts a UPnP thread of
            // libgupnp-igd's that no one joins (and looks for a router no test has).
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(mAgent), "upnp"))
                g_object_set(mAgent, "upnp", FALSE, nullptr);
            mStream = nice_agent_add_stream(mAgent, 1);
            g_signal_connect(mAgent, "new-candidate-full", G_CALLBACK(+[](NiceAgent* agent, NiceCandidate* c, gpointer self) {
                                 gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
                                 static_cast<Answerer*>(self)->mCandidates.push_back(sdp);
                                 g_free(sdp);
                             }), this);
            g_signal_connect(mAgent, "component-state-changed", G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                                 if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY)
                                     static_cast<Answerer*>(self)->startDtls();
                             }), this);
            nice_agent_attach_recv(mAgent, mStream, 1, mContext,
                                   +[](NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
                                       static_cast<Answerer*>(self)->receive(reinterpret_cast<const byte*>(data), size);
                                   }, this);
        });
    }

    ~Answerer() {
        // DTLS goes first because its send callback uses the agent. Detaching the receiver and the
        // signal handlers then keeps later events from reaching an object that is being destroyed.
        runSync([this] {
            mDtls.reset();
            nice_agent_attach_recv(mAgent, mStream, 1, mContext, nullptr, nullptr);
            g_signal_handlers_disconnect_by_data(mAgent, this);
            g_object_unref(mAgent);
        });
        g_main_loop_quit(mLoop);
        // The thread uses the loop and the context until it ends, so both may be released only
        // after the join.
        mThread.join();
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
    }

    // The answer to `offer`, accepting its first payload type per section.
    std::string answer(const rtc::Description& offer) {
        std::string sdp;
        runSync([&] {
            nice_agent_set_remote_credentials(mAgent, mStream, offer.iceUfrag()->c_str(), offer.icePwd()->c_str());
            mExpectedFingerprint = *offer.fingerprint();
            gchar *ufrag = nullptr, *pwd = nullptr;
            nice_agent_get_local_credentials(mAgent, mStream, &ufrag, &pwd);
            std::string fingerprint = mCertificate->fingerprint();
            // Changes the first hex digit to another one, for example 3F to AF. The answer stays
            // well-formed but no longer matches the certificate used in the handshake.
            if (mAlter) fingerprint[0] = fingerprint[0] == 'A' ? 'B' : 'A';
            sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
            // Each section's mid joins one BUNDLE group, so all media share a single transport.
            // The offer must hold media sections only, since std::get<0> throws for another kind.
            for (int i = 0; i < offer.mediaCount(); ++i) sdp += " " + std::get<0>(offer.media(i))->mid();
            sdp += "\r\n";
            for (int i = 0; i < offer.mediaCount(); ++i) {
                const auto* media = std::get<0>(offer.media(i));
                const int pt = media->payloadTypes().front();
                const auto* map = media->rtpMap(pt);
                // Port 9 is the usual placeholder when candidates are sent separately.
                sdp += "m=" + media->type() + " 9 UDP/TLS/RTP/SAVPF " + std::to_string(pt) + "\r\n";
                sdp += "c=IN IP4 0.0.0.0\r\na=mid:" + media->mid() + "\r\na=recvonly\r\n";
                sdp += std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
                sdp += "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:" +
                       (mPassive ? "passive" : "active") + "\r\n";
                // The encoding parameters are added only when present, like the channel count 2 in
                // opus/48000/2.
                sdp += "a=rtcp-mux\r\na=rtpmap:" + std::to_string(pt) + " " + map->format + "/" +
                       std::to_string(map->clockRate) + (map->encParams.empty() ? "" : "/" + map->encParams) + "\r\n";
            }
            g_free(ufrag);
            g_free(pwd);
            // The second argument selects the client role, which matches a=setup:active above. The
            // peer's certificate is checked against the fingerprint from the offer.
            mDtls = std::make_unique<rtc::impl::DtlsTransport>(
                mCertificate, !mPassive, "sha-256", mExpectedFingerprint, [this](const byte* data, size_t size) {
                    nice_agent_send(mAgent, mStream, 1, guint(size), reinterpret_cast<const gchar*>(data));
                });
            // Gathering comes last, once DTLS exists. Candidates are not in the returned text;
            // they arrive later and are fetched with takeCandidates.
            nice_agent_gather_candidates(mAgent, mStream);
        });
        return sdp;
    }

    void addRemoteCandidate(const std::string& candidate) {
        runSync([&] {
            // The parser expects a full SDP attribute, so the caller passes the candidate without
            // "a=".
            NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(mAgent, mStream, ("a=" + candidate).c_str());
            ASSERT_NE(c, nullptr) << candidate;
            GSList* list = g_slist_append(nullptr, c);
            nice_agent_set_remote_candidates(mAgent, mStream, 1, list);
            g_slist_free(list);
            nice_candidate_free(c);
        });
    }

    // Candidates gathered so far (taken once).
    std::vector<std::string> takeCandidates() {
        std::vector<std::string> out;
        runSync([&] { out.swap(mCandidates); });
        return out;
    }

    void sendRtcp(binary packet) {
        // Needs a finished handshake, so wait for `connected` first. protectRtcp encrypts the
        // packet in place and makes it longer, hence the size is read afterwards.
        runSync([&] {
            ASSERT_TRUE(mSrtp);
            ASSERT_TRUE(mSrtp->protectRtcp(packet));
            nice_agent_send(mAgent, mStream, 1, guint(packet.size()), reinterpret_cast<const gchar*>(packet.data()));
        });
    }

    // Loses the first copy of the RTP packet with this sequence number.
    void loseOnce(int sequence) { mLose = sequence; }

    // As a browser whose checks went through before its answer reached the offerer: ICE
    // is forced onto the offerer's candidate on the address of our default one (where our
    // checks came from), so the DTLS hello goes out now, once (this client never
    // retransmits). False when no candidate fits.
    bool sendHelloBefore() {
        bool sent = false;
        runSync([&] {
            NiceCandidate* local = nice_agent_get_default_local_candidate(mAgent, mStream, 1);
            if (!local) return;
            GSList* remotes = nice_agent_get_remote_candidates(mAgent, mStream, 1);
            // The remote candidates must already have been added. The first host candidate on our
            // own address whose pair libnice accepts is used, and `sent` stops further attempts.
            for (GSList* i = remotes; i; i = i->next) {
                const auto* c = static_cast<NiceCandidate*>(i->data);
                if (!sent && c->type == NICE_CANDIDATE_TYPE_HOST && nice_address_equal_no_port(&c->addr, &local->addr))
                    sent = nice_agent_set_selected_pair(mAgent, mStream, 1, local->foundation, c->foundation);
            }
            // libnice returned copies, so the list and each candidate in it are freed here.
            g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
            nice_candidate_free(local);
        });
        return sent;
    }

    void closeDtls() {
        runSync([&] { if (mDtls) mDtls->shutdown(); });
    }

    template <typename F> bool waitFor(F predicate, std::chrono::milliseconds timeout = 10s) {
        // The predicate runs with the mutex held, so it must not call read or waitFor itself.
        return mWaiter.until([&] { return predicate(mReceived); }, timeout);
    }
    // Returning `auto` drops references, so the caller gets a copy that stays valid after the lock
    // is released.
    template <typename F> auto read(F reader) {
        std::lock_guard lock(mWaiter.mutex);
        return reader(mReceived);
    }

private:
    // Returns only after the task has run, so tasks may capture the caller's locals by reference.
    // Called on the loop thread itself, the task runs at once instead of waiting for its own
    // thread.
    void runSync(std::function<void()> task) {
        std::promise<void> done;
        auto* job = new std::pair<std::function<void()>, std::promise<void>*>(std::move(task), &done);
        g_main_context_invoke(mContext, +[](gpointer data) -> gboolean {
            auto* j = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
            j->first();
            j->second->set_value();
            delete j;
            return G_SOURCE_REMOVE;
        }, job);
        done.get_future().wait();
    }

    void startDtls() {
        if (mDtls) handle(mDtls->start()); // the DTLS server just waits
    }

    void handle(rtc::impl::DtlsTransport::Event event) {
        using Event = rtc::impl::DtlsTransport::Event;
        // The keys exist only when the handshake is complete. Until then mSrtp is null and receive
        // drops media packets.
        if (event == Event::Connected) mSrtp = std::make_unique<rtc::impl::SrtpSession>(mDtls->keys());
        if (event != Event::None)
            mWaiter.update([&] {
                mReceived.connected |= event == Event::Connected;
                mReceived.closed |= event == Event::Closed;
                mReceived.failed |= event == Event::Failed;
            });
    }

    void receive(const byte* data, size_t size) {
        const auto first = std::to_integer<unsigned>(data[0]);
        // DTLS and SRTP share one port and are told apart by the first byte: DTLS records start
        // with 20 to 63, RTP and RTCP with 128 to 191 because of their version bits.
        if (first >= 20 && first <= 63 && mDtls) {
            handle(mDtls->incoming(data, size));
        } else if (first >= 128 && first <= 191 && mSrtp && size >= 8) {
            binary packet(data, data + size);
            const auto type = std::to_integer<unsigned>(data[1]);
            // The second byte separates RTCP from RTP. A sender report has 200, while RTP payload
            // type 96 gives 96, or 224 with the marker bit.
            const bool rtcp = type >= 192 && type <= 223;
            // SRTP leaves the header readable, so the packet is dropped before decryption. The
            // session never sees it, so a resent copy is not refused as a replay.
            if (!rtcp && sequenceOf(packet) == mLose.load()) {
                mLose = -1;
                return;
            }
            // Decrypts in place; a packet that fails authentication is dropped without a trace in
            // mReceived.
            if (rtcp ? mSrtp->unprotectRtcp(packet) : mSrtp->unprotectRtp(packet))
                mWaiter.update([&] { (rtcp ? mReceived.rtcp : mReceived.rtp).push_back(packet); });
        }
    }

    bool mAlter, mPassive;
    // Atomic because the test thread sets it while the loop thread reads it. Sequence numbers run
    // from 0 to 65535, so -1 matches none.
    std::atomic<int> mLose{-1};
    GMainContext* mContext;
    GMainLoop* mLoop;
    // Started in the constructor body, when all members are already initialised.
    std::thread mThread;
    NiceAgent* mAgent = nullptr;
    guint mStream = 0;
    std::vector<std::string> mCandidates;
    // The same certificate supplies the fingerprint in the answer and the identity in the
    // handshake, so the two match unless mAlter is set.
    std::shared_ptr<rtc::impl::Certificate> mCertificate = std::make_shared<rtc::impl::Certificate>();
    std::string mExpectedFingerprint;
    std::unique_ptr<rtc::impl::DtlsTransport> mDtls;
    std::unique_ptr<rtc::impl::SrtpSession> mSrtp;
    Waiter mWaiter;
    Received mReceived;
};

} // namespace rtctest
