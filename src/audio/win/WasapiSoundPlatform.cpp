// Sound of one process on Windows: process-loopback activation of an IAudioClient
// for the process and its descendants, shared-mode event-driven capture.
#include "audio/ISoundPlatform.h"
#include "base/Log.h"
#include "base/win/WindowsBuild.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include "ProcessLoopbackDecls.h"

#include <fmt/format.h>

#include <atomic>

namespace tz {
namespace {

constexpr DWORD kActivationTimeoutMs = 5000;

// Deleter for ComPtr. The pointer adopts a reference that the caller already owns and gives it
// back once with Release; it adds none itself.
struct ComRelease {
    template <typename T>
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// The completion object of the asynchronous activation. Agile: it aggregates the
// free-threaded marshaler, since Windows calls it on a thread of its own.
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler {
public:
    static ActivationHandler* create() {
        auto* h = new (std::nothrow) ActivationHandler();
        if (!h) return nullptr;
        // Manual reset, so completion stays visible even if it comes before the wait begins.
        h->done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!h->done_ || FAILED(CoCreateFreeThreadedMarshaler(h, &h->marshaler_))) {
            // The count is still 1 here, so this Release runs the destructor, which copes with a
            // missing event or marshaler.
            h->Release();
            return nullptr;
        }
        return h;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
            *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
            AddRef();
            return S_OK;
        }
        // IAgileObject is a marker without methods of its own, so a pointer to the existing
        // interface is enough.
        if (riid == __uuidof(IAgileObject)) {
            *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
            AddRef();
            return S_OK;
        }
        // The aggregated marshaler answers for IMarshal, which lets the handler be called directly
        // from another apartment.
        if (riid == __uuidof(IMarshal) && marshaler_) return marshaler_->QueryInterface(riid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object may be gone after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // Runs on a Windows thread while activate() waits on done_. The outcome travels through
    // result_ and client_, so the method itself returns S_OK even when activation failed.
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) override {
        HRESULT result = E_FAIL;
        IUnknown* unknown = nullptr;
        // Two codes are involved: the return value says whether the query worked, and `result`
        // says whether the activation did. A success without an object leaves client_ null, which
        // activate() checks separately.
        if (op && SUCCEEDED(op->GetActivateResult(&result, &unknown))) {
            if (SUCCEEDED(result) && unknown) {
                IAudioClient* client = nullptr;
                result = unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&client));
                if (SUCCEEDED(result)) client_ = client;
            }
            if (unknown) unknown->Release();
        } else {
            result = E_FAIL;
        }
        result_ = result;
        // Signalled last: the waiting thread reads result_ and client_ as soon as it wakes, so
        // both must already be stored.
        SetEvent(done_);
        return S_OK;
    }

    HANDLE doneEvent() const { return done_; }
    HRESULT result() const { return result_; }
    // Hands the reference to the caller and leaves null behind, so the destructor can't release it
    // a second time. A second call returns null.
    IAudioClient* takeClient() { return client_.exchange(nullptr); }

private:
    // Private, so the object ends only through Release. A client that arrived after activate()
    // gave up was never taken and is released here.
    ~ActivationHandler() {
        if (IAudioClient* c = client_.exchange(nullptr)) c->Release();
        if (marshaler_) marshaler_->Release();
        if (done_) CloseHandle(done_);
    }

    std::atomic<ULONG> refs_{1};
    HANDLE done_ = nullptr;
    IUnknown* marshaler_ = nullptr;
    // E_PENDING is itself a failure code, so a result read before completion can't pass for
    // success.
    std::atomic<HRESULT> result_{E_PENDING};
    std::atomic<IAudioClient*> client_{nullptr};
};

// One capture stream over an already initialized client. start() must succeed before drain() is
// used, since it fetches capture_; after that the caller alternates wait() and drain(). It owns
// the client and dataEvent_ but only borrows stopEvent_.
class WasapiSession final : public ISoundSession {
public:
    WasapiSession(IAudioClient* client, HANDLE stopEvent) : client_(client), stopEvent_(stopEvent) {}
    ~WasapiSession() override {
        // The interfaces go before the event handle, so that the audio client is released before
        // the event it signals is closed.
        capture_.reset();
        client_.reset();
        if (dataEvent_) CloseHandle(dataEvent_);
    }

    bool start(uint32_t& failCode) override {
        // Auto reset: one satisfied wait consumes the signal, and the next wait blocks until
        // Windows reports more data.
        dataEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HRESULT hr = dataEvent_ ? S_OK : E_FAIL;
        // A stream opened with the event-callback flag needs its event before Start. Each step
        // runs only if the ones before it succeeded, and the first failing code is reported; the
        // destructor frees whatever was obtained.
        if (SUCCEEDED(hr)) hr = client_->SetEventHandle(dataEvent_);
        IAudioCaptureClient* capture = nullptr;
        if (SUCCEEDED(hr))
            hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
        if (SUCCEEDED(hr)) capture_.reset(capture);
        if (SUCCEEDED(hr)) hr = client_->Start();
        if (FAILED(hr)) {
            failCode = uint32_t(hr);
            return false;
        }
        return true;
    }

    SoundWait wait(StopSignal& stop, int timeoutMs) override {
        const HANDLE handles[2] = {stopEvent_, dataEvent_};
        // The wait result is ignored on purpose of the design: a time-out also yields Ready, and
        // drain() then simply finds no packet. The stop signal itself, not the event, decides
        // Stopped.
        WaitForMultipleObjects(2, handles, FALSE, DWORD(timeoutMs));
        return stop.isSet() ? SoundWait::Stopped : SoundWait::Ready;
    }

    bool drain(const std::function<void(const SoundPacket&)>& onPacket, uint32_t& failCode) override {
        while (true) {
            UINT32 next = 0;
            HRESULT hr = capture_->GetNextPacketSize(&next);
            if (FAILED(hr)) {
                failCode = uint32_t(hr);
                return false;
            }
            // One event may stand for several packets, so the loop runs until the queue is empty.
            // Finding nothing at all is also success.
            if (next == 0) return true;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) {
                failCode = uint32_t(hr);
                return false;
            }
            // The samples point into the WASAPI buffer and are valid only until ReleaseBuffer
            // below, so the callback must copy what it wants to keep. For a silent packet the flag
            // counts, not the buffer contents.
            SoundPacket p;
            p.samples = reinterpret_cast<const float*>(data);
            p.frames = frames;
            p.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
            p.discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
            onPacket(p);
            // Releases the full frame count that GetBuffer returned, which consumes the packet and
            // lets the next one be read.
            hr = capture_->ReleaseBuffer(frames);
            if (FAILED(hr)) {
                failCode = uint32_t(hr);
                return false;
            }
        }
    }

    void stop() override { client_->Stop(); }

private:
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    HANDLE stopEvent_ = nullptr;
    HANDLE dataEvent_ = nullptr;
};

class WasapiSoundPlatform final : public ISoundPlatform {
public:
    // Manual reset, so one stop ends the current wait and later ones, until activate() resets the
    // event.
    WasapiSoundPlatform() : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~WasapiSoundPlatform() override {
        if (stopEvent_) CloseHandle(stopEvent_);
    }

    // Pairs with threadDone() on the same thread, and only after success. S_FALSE, COM already
    // being initialized here, counts as success and needs its CoUninitialize too.
    bool threadInit(uint32_t& failCode) override {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) {
            failCode = uint32_t(hr);
            return false;
        }
        return true;
    }
    void threadDone() override { CoUninitialize(); }

    // Returns a session that is initialized but not started. On null, `stopped` set to true means
    // a stop request; otherwise the failure has already been logged.
    std::unique_ptr<ISoundSession> activate(uint32_t pid, StopSignal& stop, bool& stopped) override {
        // The stop signal also sets our event, so Windows waits end at once.
        ResetEvent(stopEvent_);
        const HANDLE stopEvent = stopEvent_;
        stop.setWakeHook([stopEvent] { SetEvent(stopEvent); });
        // Covers a stop raised before the hook was in place. With the reset first and this check
        // last, no stop can slip between them unseen.
        if (stop.isSet()) SetEvent(stopEvent_);

        ActivationHandler* handler = ActivationHandler::create();
        if (!handler) {
            logLine(failureLine("preparar a ativação", uint32_t(E_OUTOFMEMORY)));
            return nullptr;
        }
        // Takes over the initial reference from create(), so each return below drops it. Windows
        // keeps its own reference while the operation is pending.
        ComPtr<ActivationHandler> handlerRef(handler);

        AUDIOCLIENT_ACTIVATION_PARAMS params{};
        params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
        params.ProcessLoopbackParams.TargetProcessId = pid;
        params.ProcessLoopbackParams.ProcessLoopbackMode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
        // The activation parameters travel as a raw blob that points at `params`; nothing is
        // copied at this step.
        PROPVARIANT prop{};
        prop.vt = VT_BLOB;
        prop.blob.cbSize = sizeof(params);
        prop.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

        IActivateAudioInterfaceAsyncOperation* op = nullptr;
        HRESULT hr = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK,
                                                 __uuidof(IAudioClient), &prop, handler, &op);
        ComPtr<IActivateAudioInterfaceAsyncOperation> opRef(op);
        if (FAILED(hr)) {
            logLine(failureLine("ActivateAudioInterfaceAsync", uint32_t(hr)));
            return nullptr;
        }

        // The stop event comes first because the lowest signalled index wins: if both are set, the
        // stop is honoured.
        const HANDLE handles[2] = {stopEvent_, handler->doneEvent()};
        const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, kActivationTimeoutMs);
        if (waited == WAIT_OBJECT_0) {
            stopped = true;
            return nullptr;
        }
        // Reached on a time-out and equally on a failed wait; both are logged with the same fixed
        // code.
        if (waited != WAIT_OBJECT_0 + 1) {
            logLine(failureLine("esperar a ativação", 0x800705B4));
            return nullptr;
        }
        if (FAILED(handler->result())) {
            logLine(failureLine("ativar a captura", uint32_t(handler->result())));
            return nullptr;
        }
        ComPtr<IAudioClient> client(handler->takeClient());
        if (!client) {
            logLine(failureLine("ativar a captura", uint32_t(E_FAIL)));
            return nullptr;
        }

        // The derived fields must agree: 2 channels × 32 bits / 8 = 8 bytes per frame, and 48000 ×
        // 8 = 384000 bytes per second. Packets can therefore be read as interleaved float pairs.
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        format.nChannels = 2;
        format.nSamplesPerSec = 48000;
        format.wBitsPerSample = 32;
        format.nBlockAlign = 8;
        format.nAvgBytesPerSec = 384000;
        // The buffer length is in 100 ns units, so 2,000,000 asks for 200 ms. The conversion flag
        // lets Windows convert to this format when the mix format differs.
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                2'000'000, 0, &format, nullptr);
        if (FAILED(hr)) {
            logLine(failureLine("abrir em 48 kHz estéreo", uint32_t(hr)));
            return nullptr;
        }
        // release() passes the client's reference to the session without changing the count.
        return std::make_unique<WasapiSession>(client.release(), stopEvent_);
    }

    std::string failureLine(std::string_view step, uint32_t code) override {
        return fmt::format("Som: falhou em {} (0x{:08X}, Windows build {})", step, code, windowsBuild());
    }

private:
    // Owned here and lent to the sessions, so this object must outlive them.
    HANDLE stopEvent_ = nullptr;
};

} // namespace

std::unique_ptr<ISoundPlatform> createSoundPlatform() { return std::make_unique<WasapiSoundPlatform>(); }

} // namespace tz
