#include "loop.hpp"

#include <glib.h>
#include <srtp2/srtp.h>

#include <future>

namespace rtc::impl {
namespace {

// The callback runs on the loop thread, until it returns G_SOURCE_REMOVE. An idle source
// always defers, even when attached from the loop thread itself.
void attachIdle(GMainContext* context, int priority, gboolean (*callback)(gpointer), gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
}

} // namespace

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
    attachIdle(
        mContext, G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<Loop*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this);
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
    {
        std::lock_guard lock(mMutex);
        if (mStopped) return;
        mStopped = true;
    }
    // Quit from inside the loop, so that a loop that has not started running yet
    // still sees the request.
    attachIdle(
        mContext, G_PRIORITY_HIGH,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        mLoop);
    if (mThread.joinable()) {
        if (onLoopThread()) mThread.detach();
        else mThread.join();
    }
    // Only now that no callback can run any more: what the tasks still hold (connections
    // among them) may be destroyed here.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mMutex);
        dropped.swap(mTasks);
    }
    dropped.clear();
}

} // namespace rtc::impl
