#pragma once
// The library's network thread: one GLib main context that runs every ICE agent,
// the DTLS handshakes and the delivery of received packets.
#include "rtc/common.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc::impl {

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    GMainContext* context() const { return mContext; }
    bool onLoopThread() const { return std::this_thread::get_id() == mThreadId; }

    // Runs the task on the loop thread, after the tasks posted before it.
    void post(std::function<void()> task);

    // Quits the loop and joins its thread; tasks not yet run are dropped.
    void stop();

private:
    void drain();

    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    std::thread mThread;
    std::thread::id mThreadId;
    std::mutex mMutex;
    std::deque<std::function<void()>> mTasks;
    bool mScheduled = false;
    bool mStopped = false;
};

// Every connection (and every ICE agent still closing) holds one use of the loop;
// Cleanup() stops the loop once no use is left.
class LoopUse {
public:
    LoopUse();
    explicit LoopUse(shared_ptr<Loop> loop); // one more use of a running loop
    ~LoopUse();
    LoopUse(const LoopUse&) = delete;
    LoopUse& operator=(const LoopUse&) = delete;
    Loop& loop() const { return *mLoop; }
    shared_ptr<Loop> shared() const { return mLoop; }

private:
    shared_ptr<Loop> mLoop;
};

void initSrtpOnce();

} // namespace rtc::impl
