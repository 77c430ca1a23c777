#pragma once
// The connection's machinery: the ICE agent (libnice) on the loop thread, DTLS over its
// single component, SRTP for the media of every track (one bundled transport).
#include "callback.hpp"
#include "dtlstransport.hpp"
#include "loop.hpp"
#include "srtpsession.hpp"

#include "rtc/peerconnection.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

typedef struct _NiceAgent NiceAgent;
typedef struct _GSource GSource;

namespace rtc::impl {

class TrackImpl;

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;

    explicit PeerConnectionImpl(Configuration config);
    ~PeerConnectionImpl();

    shared_ptr<Track> addTrack(Description::Media description);
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;

    State state() const { return mState.load(); }
    GatheringState gatheringState() const { return mGatheringState.load(); }
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
    void close();
    // Drops the owner's reference on the loop thread, so that the connection is never
    // destroyed while that thread is inside one of its callbacks.
    static void releaseOnLoop(shared_ptr<PeerConnectionImpl> impl);

    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void resetCallbacks();

    // From the tracks, on any thread: protects one RTP (Binary) or RTCP (Control) message
    // and sends it. False when the transport is not ready or protection failed.
    bool sendMedia(const Message& message);

    // libnice and timer entry points, on the loop thread.
    void handleLocalCandidate(void* niceCandidate);
    void handleGatheringDone();
    void handleComponentState(unsigned state);
    void handleReceive(const byte* data, size_t size);
    bool handleTimer();
    void releaseTimer();

private:
    struct ResolvedServer {
        bool turn = false;
        string address;
        uint16_t port = 0;
        string username, password;
        IceServer::RelayType relayType = IceServer::RelayType::TurnUdp;
    };
    struct RemoteCandidate {
        Candidate candidate;
        string address; // numeric
    };

    // loop thread
    void createAgent(std::vector<ResolvedServer> servers);
    void applyRemote();
    void addRemoteOnLoop(const RemoteCandidate& candidate);
    void handleDtlsEvent(DtlsTransport::Event event);
    void dtlsConnected();
    void changeState(State state);
    void fail(const string& why);
    void teardown();
    bool sendDatagram(const byte* data, size_t size);
    void sendDtls(const byte* data, size_t size);
    void flushHeldDtls();
    void deliverRtcp(binary packet);

    LoopUse mLoopUse; // first: the loop outlives everything below
    Configuration mConfig;
    shared_ptr<Certificate> mCertificate;
    string mLocalUfrag, mLocalPwd;

    mutable std::mutex mMutex; // descriptions, tracks
    std::vector<shared_ptr<TrackImpl>> mTracks;
    optional<Description> mLocal;
    optional<Description> mRemote;

    std::atomic<State> mState{State::New};
    std::atomic<bool> mClosing{false}; // close() was called or the peer closed: teardown is due
    std::atomic<GatheringState> mGatheringState{GatheringState::New};

    SynchronizedCallback<Description> mLocalDescriptionCallback{"A connection callback"};
    SynchronizedCallback<Candidate> mLocalCandidateCallback{"A connection callback"};
    SynchronizedCallback<State> mStateCallback{"A connection callback"};
    SynchronizedCallback<GatheringState> mGatheringCallback{"A connection callback"};

    std::mutex mAgentMutex; // guards the pointer for senders on other threads
    NiceAgent* mAgent = nullptr;
    unsigned mStreamId = 0;

    std::mutex mSrtpMutex;
    shared_ptr<SrtpSession> mSrtp;

    // loop thread only
    string mBundleMid;
    std::vector<RemoteCandidate> mPendingCandidates;
    bool mRemoteApplied = false;
    bool mIceConnected = false;
    bool mTornDown = false;
    std::unique_ptr<DtlsTransport> mDtls;
    // The browser's DTLS hello can come before its answer, and our handshake flight can
    // be ready before our ICE side has a pair to send it on: both wait here instead of
    // being lost and costing a retransmission timeout.
    std::vector<binary> mEarlyDtls;
    std::vector<binary> mHeldDtls;
    GSource* mTimer = nullptr;
    std::chrono::steady_clock::time_point mConnectDeadline;
};

} // namespace rtc::impl
