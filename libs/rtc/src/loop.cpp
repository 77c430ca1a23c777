#include "loop.hpp"

#include <glib.h>
#include <srtp2/srtp.h>

#include <future>

namespace rtc::impl {

Loop::Loop() {
    mContext = g_main_context_new();
    mLoop = g_main_loop_new(mContext, FALSE);
    std::promise<void> started;
    auto ready = started.get_future();
    mThread = std::thread([this, &started] {
        g_main_context_push_thread_default(mContext);
        mThreadId = std::this_thread::get_id();
        started.set_value();
        g_main_loop_run(mLoop);
        g_main_context_pop_thread_default(mContext);
    });
    ready.wait();
}

Loop::~Loop() {
    stop();
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

void Loop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mMutex);
        if (mStopped) return;
        mTasks.push_back(std::move(task));
        if (mScheduled) return;
        mScheduled = true;
    }
    // An idle source always defers, even when posted from the loop thread itself.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
            static_cast<Loop*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, mContext);
    g_source_unref(source);
}

void Loop::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mMutex);
            if (mTasks.empty()) {
                mScheduled = false;
                return;
            }
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        task();
    }
}

void Loop::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mMutex);
        if (mStopped) return;
        mStopped = true;
        dropped.swap(mTasks);
    }
    dropped.clear();
    // Quit from inside the loop, so that a loop that has not started running yet
    // still sees the request.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        mLoop, nullptr);
    g_source_attach(source, mContext);
    g_source_unref(source);
    if (mThread.joinable()) {
        if (onLoopThread()) mThread.detach();
        else mThread.join();
    }
}

} // namespace rtc::impl
