// Sound of one process on Linux: every PulseAudio sink input that belongs to the
// process or one of its descendants is recorded through a monitor stream of that
// sink input (works on PipeWire's pulse server too), and the streams are mixed into
// 32-bit float stereo at 48 kHz. Sink inputs that appear later are picked up.
#include "audio/ISoundPlatform.h"
#include "base/Log.h"
#include "base/Product.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tz {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;

// The process and every process below it, from /proc.
std::set<uint32_t> processTree(uint32_t root) {
    // First maps each parent to its children in one pass over /proc, then walks down from the
    // root. The root is in the result even when /proc does not list it.
    std::multimap<uint32_t, uint32_t> children;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            const unsigned long pid = strtoul(e->d_name, &end, 10);
            // Skips entries that are not wholly a number, such as "self".
            if (!end || *end != '\0' || pid == 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            // A process may end between the listing and this read; it is then left out.
            if (!std::getline(stat, line)) continue;
            // the command name may hold spaces and parentheses: the fields follow the last ')'
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            // For "1234 (a (b) c) S 1000 ..." the rest is " S 1000 ...", which gives state "S" and
            // parent 1000.
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            uint32_t ppid = 0;
            rest >> state >> ppid;
            children.emplace(ppid, uint32_t(pid));
        }
        closedir(dir);
    }
    std::set<uint32_t> tree{root};
    std::vector<uint32_t> todo{root};
    while (!todo.empty()) {
        const uint32_t p = todo.back();
        todo.pop_back();
        // Only newly inserted ids are queued, so the walk ends even if ids reused during the scan
        // form a loop.
        auto [a, b] = children.equal_range(p);
        for (auto it = a; it != b; ++it)
            if (tree.insert(it->second).second) todo.push_back(it->second);
    }
    return tree;
}

// Two threads meet here. The worker calls connect, start, wait, drain and stop, while PulseAudio's
// mainloop thread runs the static callbacks with the mainloop lock held. Where both locks are
// needed, the mainloop lock is taken first and mutex_ second; wait and drain take only mutex_.
// Keep that order, or the two threads can deadlock.
class PulseSession final : public ISoundSession {
public:
    PulseSession(uint32_t pid) : pid_(pid) {}
    ~PulseSession() override { shutdown(); }

    // Connects and waits for the server, at most 5 s. On failure returns false with
    // the step and code to log; `stopped` when the stop signal came first.
    bool connect(StopSignal& stop, bool& stopped, std::string& step, uint32_t& code) {
        // The failure returns below free nothing: whatever was created stays in mainloop_ and
        // context_ for shutdown(), run by the destructor.
        mainloop_ = pa_threaded_mainloop_new();
        if (!mainloop_) {
            step = "preparar a ativação";
            code = PA_ERR_INTERNAL;
            return false;
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kProductName);
        if (!context_) {
            step = "preparar a ativação";
            code = PA_ERR_INTERNAL;
            return false;
        }
        // Set before connecting, and before the mainloop thread runs, so no state change is
        // missed.
        pa_context_set_state_callback(context_, &PulseSession::onContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            step = "conectar ao servidor de som";
            code = uint32_t(pa_context_errno(context_));
            return false;
        }
        if (pa_threaded_mainloop_start(mainloop_) < 0) {
            step = "preparar a ativação";
            code = PA_ERR_INTERNAL;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            // The context may be touched only under this lock once the thread runs. It is released
            // before each 20 ms wait, otherwise the callbacks that move the connection forward
            // could not run.
            pa_threaded_mainloop_lock(mainloop_);
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                // Subscribing comes before the first scan, so a sink input that appears in between
                // is still announced. One seen both ways is filtered out in onSinkInput().
                pa_context_set_subscribe_callback(context_, &PulseSession::onSubscribe, this);
                pa_operation_unref(
                    pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
                rescan();
                pa_threaded_mainloop_unlock(mainloop_);
                return true;
            }
            // Read while still locked, since the mainloop thread may change it afterwards.
            const int err = pa_context_errno(context_);
            pa_threaded_mainloop_unlock(mainloop_);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                step = "ativar a captura";
                code = uint32_t(err);
                return false;
            }
            if (stop.waitFor(std::chrono::milliseconds(20))) {
                stopped = true;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                step = "esperar a ativação";
                code = PA_ERR_TIMEOUT;
                return false;
            }
        }
    }

    bool start(uint32_t& failCode) override {
        // Recording was already set going by connect(), through rescan(). All that is left is to
        // report a connection lost since then.
        std::lock_guard lock(mutex_);
        if (failed_) {
            failCode = failCode_;
            return false;
        }
        return true;
    }

    SoundWait wait(StopSignal& stop, int timeoutMs) override {
        // The hook holds this session's address, so it must be removed before the session is
        // destroyed; SoundCapture::attempt() does that with its guard. It only notifies and takes
        // no lock, as StopSignal requires.
        stop.setWakeHook([this] { cv_.notify_all(); });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            if (stop.isSet() || failed_) return true;
            return std::any_of(inputs_.begin(), inputs_.end(),
                               [](const auto& kv) { return !kv.second.fifo.empty(); });
        });
        // Ready also covers a timeout and a failure. After a timeout drain() finds nothing and
        // succeeds; after a failure it returns the code.
        return stop.isSet() ? SoundWait::Stopped : SoundWait::Ready;
    }

    bool drain(const std::function<void(const SoundPacket&)>& onPacket, uint32_t& failCode) override {
        std::unique_lock lock(mutex_);
        if (failed_) {
            failCode = failCode_;
            return false;
        }
        size_t floats = 0;
        // The longest queue sets the packet length, and shorter ones add nothing past their end.
        // With 960 and 480 floats waiting, the packet has 480 stereo frames, the last 240 from the
        // first stream alone. The sum is not clamped, so loud streams together may exceed 1.0.
        for (const auto& kv : inputs_) floats = std::max(floats, kv.second.fifo.size());
        floats -= floats % kChannels;
        if (floats == 0) return true;
        mix_.assign(floats, 0.0f);
        bool discontinuity = false;
        for (auto& [index, in] : inputs_) {
            const size_t n = std::min(floats, in.fifo.size());
            for (size_t i = 0; i < n; ++i) mix_[i] += in.fifo[i];
            in.fifo.erase(in.fifo.begin(), in.fifo.begin() + std::ptrdiff_t(n));
            // A hole in one stream marks the whole mixed packet, once.
            discontinuity = discontinuity || in.hole;
            in.hole = false;
        }
        // onPacket encodes and calls out to the program; holding the lock meanwhile would block
        // onRead() and with it the mainloop thread. mix_ needs no lock, as only the worker uses
        // it.
        lock.unlock();
        SoundPacket p;
        p.samples = mix_.data();
        p.frames = uint32_t(floats / kChannels);
        p.discontinuity = discontinuity;
        onPacket(p);
        return true;
    }

    // Takes the streams out of inputs_ under mutex_, then releases them under the mainloop lock
    // alone. With no entries left a further call releases nothing, which matters because the
    // destructor calls it again after the worker has.
    void stop() override {
        if (!mainloop_) return;
        pa_threaded_mainloop_lock(mainloop_);
        std::vector<pa_stream*> streams;
        {
            std::lock_guard lock(mutex_);
            for (auto& kv : inputs_) streams.push_back(kv.second.stream);
            inputs_.clear();
        }
        for (pa_stream* s : streams) {
            // Cleared first, so onRead() is not called again for a stream being given up.
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        pa_threaded_mainloop_unlock(mainloop_);
    }

private:
    // One recorded sink input. The entry owns a reference to its stream: whoever removes the entry
    // must also unref the stream. The queue holds interleaved stereo floats, added by onRead() and
    // taken by drain().
    struct Input {
        pa_stream* stream = nullptr;
        std::vector<float> fifo;
        // Set when the stream reported a gap that was filled with zeros; drain() passes it on and
        // clears it.
        bool hole = false;
    };
    // Carries the sink input's index through the sink query. It lives on the heap until onSink()
    // gets the closing call.
    struct Pending {
        PulseSession* self;
        uint32_t sinkInput;
    };

    void shutdown() {
        if (!mainloop_) return;
        stop();
        pa_threaded_mainloop_lock(mainloop_);
        if (context_) {
            // Callbacks go before the disconnect, so the resulting end state is not reported
            // through fail().
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        pa_threaded_mainloop_unlock(mainloop_);
        // Must be called without the mainloop lock: it waits for the thread, which may need that
        // lock to finish. Only once the thread has ended are the context and the loop released.
        pa_threaded_mainloop_stop(mainloop_);
        if (context_) pa_context_unref(context_);
        pa_threaded_mainloop_free(mainloop_);
        context_ = nullptr;
        mainloop_ = nullptr;
    }

    // Wakes wait(), after which drain() returns false with this code and SoundCapture tries again
    // with a new session.
    void fail(int code) {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
            failCode_ = uint32_t(code);
        }
        cv_.notify_all();
    }

    // Mainloop thread: asks for the sink inputs again.
    void rescan() {
        // Read afresh on each scan, since the process may have started children. This runs on the
        // mainloop thread or, from connect(), under its lock, so tree_ needs no mutex. The answers
        // arrive later in onSinkInput(); dropping the operation reference does not cancel the
        // request.
        tree_ = processTree(pid_);
        pa_operation* op = pa_context_get_sink_input_info_list(context_, &PulseSession::onSinkInput, this);
        if (op) pa_operation_unref(op);
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<PulseSession*>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->fail(pa_context_errno(c));
        pa_threaded_mainloop_signal(self->mainloop_, 0);
    }

    static void onSubscribe(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<PulseSession*>(userdata);
        const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // The entry is removed under mutex_ and the stream released after it. Samples not yet
            // drained go with the entry. The pointer stays null for sink inputs that were not
            // being recorded, such as those of other programs.
            pa_stream* gone = nullptr;
            {
                std::lock_guard lock(self->mutex_);
                auto it = self->inputs_.find(index);
                if (it != self->inputs_.end()) {
                    gone = it->second.stream;
                    self->inputs_.erase(it);
                }
            }
            if (gone) {
                pa_stream_set_read_callback(gone, nullptr, nullptr);
                pa_stream_disconnect(gone);
                pa_stream_unref(gone);
            }
        } else if (what == PA_SUBSCRIPTION_EVENT_NEW) {
            // Lists all sink inputs again instead of asking for this one; those already known are
            // skipped. Change events are ignored.
            self->rescan();
        }
    }

    static void onSinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseSession*>(userdata);
        // The list ends with a call that has no entry, and errors arrive the same way.
        if (eol || !info) return;
        const char* pidText = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        // A sink input whose client gives no process id cannot be matched to the tree and is left
        // out.
        if (!pidText) return;
        const uint32_t pid = uint32_t(strtoul(pidText, nullptr, 10));
        if (!self->tree_.count(pid)) return;
        {
            std::lock_guard lock(self->mutex_);
            // Scans can overlap: inputs_ covers streams already made and connecting_ those whose
            // sink query is still running. Without both checks one sink input could be recorded
            // twice and mixed in at double volume.
            if (self->inputs_.count(info->index) || self->connecting_.count(info->index)) return;
        }
        self->connecting_.insert(info->index);
        auto* pending = new Pending{self, info->index};
        pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &PulseSession::onSink, pending);
        // Without an operation onSink() is never called, so the request is freed here.
        if (op)
            pa_operation_unref(op);
        else
            delete pending;
    }

    static void onSink(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
        auto* pending = static_cast<Pending*>(userdata);
        PulseSession* self = pending->self;
        // The query calls back once with the sink and once more to close, or only with an error.
        // The request is freed here alone, which is why the early returns below leave it in place.
        if (eol) {
            self->connecting_.erase(pending->sinkInput);
            delete pending;
            return;
        }
        if (!info) return;
        // One format for each stream, converted by the server as needed, lets drain() add the
        // queues sample by sample.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        pa_stream* s = pa_stream_new(c, fmt::format("{}: som do processo", kProductName).c_str(), &spec, nullptr);
        if (!s) return;
        // Narrows the recording to this sink input instead of everything the sink plays; it has to
        // be set before the stream connects.
        if (pa_stream_set_monitor_stream(s, pending->sinkInput) < 0) {
            pa_stream_unref(s);
            return;
        }
        pa_buffer_attr attr;
        // The largest 32-bit value leaves the choice to the server.
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        // 48000 x 2 x 4 / 100 = 3840 bytes, or 480 stereo frames per fragment.
        attr.fragsize = kRate * kChannels * sizeof(float) / 100; // 10 ms
        {
            std::lock_guard lock(self->mutex_);
            // Entered before connecting, so that onRead() finds the stream from its first data on.
            Input& in = self->inputs_[pending->sinkInput];
            in.stream = s;
        }
        pa_stream_set_read_callback(s, &PulseSession::onRead, self);
        // The sink's monitor source, given by index written as text, which the server accepts in
        // place of a name.
        const std::string monitor = std::to_string(info->monitor_source);
        if (pa_stream_connect_record(s, monitor.c_str(), &attr,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
            std::lock_guard lock(self->mutex_);
            // Takes the entry back, so a later scan can try this sink input again.
            self->inputs_.erase(pending->sinkInput);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
        }
    }

    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseSession*>(userdata);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means nothing was there to read, and then there is nothing to drop
            // either.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            {
                std::lock_guard lock(self->mutex_);
                for (auto& [index, in] : self->inputs_) {
                    // The callback receives only the session, so the entry is found by its stream.
                    // If it has already been removed, the data is discarded.
                    if (in.stream != s) continue;
                    const size_t floats = bytes / sizeof(float);
                    if (data) {
                        const float* f = static_cast<const float*>(data);
                        in.fifo.insert(in.fifo.end(), f, f + floats);
                    } else {
                        // A null pointer with a size is a hole in the recording. Zeros of the same
                        // length keep this stream in step with the others.
                        in.fifo.insert(in.fifo.end(), floats, 0.0f);
                        in.hole = true;
                    }
                    // never hold more than two seconds for a stalled reader
                    const size_t cap = size_t(kRate) * kChannels * 2;
                    // The cap is 192000 floats; the oldest samples go, so the reader resumes with
                    // the latest sound.
                    if (in.fifo.size() > cap)
                        in.fifo.erase(in.fifo.begin(), in.fifo.end() - std::ptrdiff_t(cap));
                }
            }
            // Needed after a hole as well, or the next peek would return the same fragment.
            pa_stream_drop(s);
        }
        self->cv_.notify_all();
    }

    const uint32_t pid_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::set<uint32_t> tree_;       // mainloop thread only
    std::set<uint32_t> connecting_; // mainloop thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    // Keyed by sink input index. mutex_ guards this map, failed_ and failCode_.
    std::map<uint32_t, Input> inputs_;
    bool failed_ = false;
    uint32_t failCode_ = 0;
    std::vector<float> mix_; // worker thread only
};

class PulseSoundPlatform final : public ISoundPlatform {
public:
    // PulseAudio needs no set-up per thread; the session brings its own mainloop thread.
    bool threadInit(uint32_t&) override { return true; }
    void threadDone() override {}

    std::unique_ptr<ISoundSession> activate(uint32_t pid, StopSignal& stop, bool& stopped) override {
        auto session = std::make_unique<PulseSession>(pid);
        std::string step;
        uint32_t code = 0;
        // On failure the half-built session is destroyed on return, which closes whatever
        // connect() had opened. A stop is not logged, as it is no failure.
        if (!session->connect(stop, stopped, step, code)) {
            if (!stopped) logLine(failureLine(step, code));
            return nullptr;
        }
        return session;
    }

    // Code 6 appears as 0x00000006. The version is that of the client library, not of the server.
    std::string failureLine(std::string_view step, uint32_t code) override {
        return fmt::format("Som: falhou em {} (0x{:08X}, PulseAudio {})", step, code,
                           pa_get_library_version());
    }
};

} // namespace

std::unique_ptr<ISoundPlatform> createSoundPlatform() { return std::make_unique<PulseSoundPlatform>(); }

} // namespace tz
