// Windows.Graphics.Capture through its ABI interfaces, and the capture thread's
// events and waitable timer: the real seams behind WgcCapture.
#include "capture/WgcCapture.h"

#include "base/win/Utf16.h"
#include "video/win/D3D11Video.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include "GraphicsCaptureAccessDecls.h"

#include <windows.graphics.capture.h>
#include <windows.graphics.capture.interop.h>
#include <windows.graphics.directx.direct3d11.interop.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// Supplied for SDK headers that lack it. A system that does not know the flag refuses the timer at
// run time, and WinWgcWaiter then falls back to an ordinary one.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tz {
namespace {

namespace WF = ABI::Windows::Foundation;
namespace WG = ABI::Windows::Graphics;
namespace WGC = ABI::Windows::Graphics::Capture;
namespace WD3D = ABI::Windows::Graphics::DirectX::Direct3D11;
using Microsoft::WRL::ComPtr;

// The system's text for an HRESULT, fit to stand inside a log line. It is never empty: a code
// without a message gets a fixed text.
std::string messageOf(HRESULT hr) {
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes the call allocate the text and write its address through the cast
    // argument, so it has to go back through LocalFree. IGNORE_INSERTS is needed because no
    // arguments are passed for placeholders such as %1.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        out = wideToUtf8(std::wstring_view(text, n));
        // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes
        // "Access is denied".
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    }
    if (text) LocalFree(text);
    return out.empty() ? "erro do Windows" : out;
}

// Turns a failed HRESULT into a WgcError with the code and its text. Success codes other than
// S_OK, such as S_FALSE, pass.
void check(HRESULT hr) {
    if (FAILED(hr)) throw WgcError(int32_t(hr), messageOf(hr));
}

// Gets a WinRT class's factory as interface T, or throws WgcError when the class or the interface
// is missing.
template <typename T>
ComPtr<T> activationFactory(const wchar_t* className) {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    // A string reference copies nothing: it points into `className` and `header`, so both must
    // outlive `name`, and it needs no WindowsDeleteString.
    check(WindowsCreateStringReference(className, UINT32(std::wcslen(className)), &header, &name));
    ComPtr<T> factory;
    check(RoGetActivationFactory(name, __uuidof(T), reinterpret_cast<void**>(factory.GetAddressOf())));
    return factory;
}

// Close lets go of the object's resources now, whoever else still holds a reference. Its result is
// dropped and nothing is thrown, so destructors can call this.
template <typename T>
void closeObject(const ComPtr<T>& object) {
    if (!object) return;
    ComPtr<WF::IClosable> closable;
    if (SUCCEEDED(object.As(&closable))) closable->Close();
}

// An event handler that only runs `action`; agile, as the free-threaded pool raises
// its events on system threads.
template <typename Handler, typename SenderAbi>
class EventHandler final : public Handler {
public:
    explicit EventHandler(std::function<void()> action) : action_(std::move(action)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // IAgileObject has no methods. Answering to it tells COM that the handler may be called
        // from any apartment without marshalling.
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Handler) || iid == __uuidof(IAgileObject)) {
            *out = static_cast<Handler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because no member may be read after the delete.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Runs on the thread that raised the event. The action must not throw, since the exception
    // would leave through a COM call.
    HRESULT STDMETHODCALLTYPE Invoke(SenderAbi, IInspectable*) override {
        action_();
        return S_OK;
    }

private:
    std::function<void()> action_;
    // Starts at 1, the creator's own reference; whoever calls new must take it over with Attach.
    std::atomic<ULONG> refs_{1};
};

using FrameArrivedHandler =
    EventHandler<WF::ITypedEventHandler<WGC::Direct3D11CaptureFramePool*, IInspectable*>,
                 WGC::IDirect3D11CaptureFramePool*>;
using ItemClosedHandler =
    EventHandler<WF::ITypedEventHandler<WGC::GraphicsCaptureItem*, IInspectable*>, WGC::IGraphicsCaptureItem*>;

// One frame checked out of the pool. Its buffer returns to the pool when this object is destroyed,
// so holding frames for long leaves the pool with fewer to fill.
class WinFrame final : public IWgcFrame {
public:
    explicit WinFrame(ComPtr<WGC::IDirect3D11CaptureFrame> frame) : frame_(std::move(frame)) {}
    ~WinFrame() override {
        // The texture is the pool's buffer, so our reference goes before Close hands that buffer
        // back.
        texture_.Reset();
        closeObject(frame_);
    }
    WgcSize contentSize() override {
        WG::SizeInt32 size{};
        check(frame_->get_ContentSize(&size));
        return {size.Width, size.Height};
    }
    int64_t systemRelativeTime() override {
        WF::TimeSpan time{};
        check(frame_->get_SystemRelativeTime(&time));
        // A TimeSpan counts units of 100 ns: 10,000,000 is one second.
        return time.Duration;
    }
    // Fetched on the first call and kept. The pointer carries no reference of its own, so the
    // caller may use it only while this frame lives, or must add one.
    void* texture() override {
        if (!texture_) {
            ComPtr<WD3D::IDirect3DSurface> surface;
            check(frame_->get_Surface(&surface));
            ComPtr<::Windows::Graphics::DirectX::Direct3D11::IDirect3DDxgiInterfaceAccess> access;
            check(surface.As(&access));
            check(access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture_.GetAddressOf())));
        }
        return texture_.Get();
    }
    // The buffer's size, which can differ from contentSize: a resized window changes the content
    // at once, the buffers only when the pool is recreated.
    WgcSize textureSize() override {
        D3D11_TEXTURE2D_DESC desc{};
        static_cast<ID3D11Texture2D*>(texture())->GetDesc(&desc);
        return {int32_t(desc.Width), int32_t(desc.Height)};
    }

private:
    ComPtr<WGC::IDirect3D11CaptureFrame> frame_;
    ComPtr<ID3D11Texture2D> texture_;
};

// GraphicsCaptureAccess::RequestAccessAsync(Borderless) and its answer, waited for at
// most 2 s: a desktop program gets it without a prompt. Empty before Windows 11, which
// has neither the request nor the border switch.
std::optional<WgcBorderAccess> requestBorderless() {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    ComPtr<wgcdecl::IGraphicsCaptureAccessStatics> access;
    const wchar_t* cls = wgcdecl::kGraphicsCaptureAccessClass;
    if (FAILED(WindowsCreateStringReference(cls, UINT32(std::wcslen(cls)), &header, &name)) ||
        FAILED(RoGetActivationFactory(name, wgcdecl::kIID_IGraphicsCaptureAccessStatics,
                                      reinterpret_cast<void**>(access.GetAddressOf()))))
        return std::nullopt;
    ComPtr<wgcdecl::IAccessStatusOperation> operation;
    ComPtr<wgcdecl::IAsyncInfoCalls> info;
    // The class exists from here on, so failures answer NoAnswer; the empty result stays reserved
    // for systems without the request.
    if (FAILED(access->RequestAccessAsync(wgcdecl::GraphicsCaptureAccessKind_Borderless, &operation)) ||
        !operation ||
        FAILED(operation->QueryInterface(wgcdecl::kIID_IAsyncInfo, reinterpret_cast<void**>(info.GetAddressOf()))))
        return WgcBorderAccess::NoAnswer;
    wgcdecl::AsyncInfoStatus status = wgcdecl::AsyncInfoStatus_Started;
    // At most 200 rounds of 10 ms. Only the sleeps asked for are counted, so the real wait can run
    // somewhat longer.
    for (int waited = 0; waited < 2000; waited += 10) {
        if (FAILED(info->get_Status(&status)) || status != wgcdecl::AsyncInfoStatus_Started) break;
        Sleep(10);
    }
    wgcdecl::AppCapabilityAccessStatus result{};
    // A timeout lands here too, with the status still Started, as do a cancelled request and one
    // that ended in error.
    if (status != wgcdecl::AsyncInfoStatus_Completed || FAILED(operation->GetResults(&result)))
        return WgcBorderAccess::NoAnswer;
    switch (result) {
    case wgcdecl::AppCapabilityAccessStatus_Allowed: return WgcBorderAccess::Allowed;
    case wgcdecl::AppCapabilityAccessStatus_DeniedByUser: return WgcBorderAccess::DeniedByUser;
    case wgcdecl::AppCapabilityAccessStatus_DeniedBySystem: return WgcBorderAccess::DeniedBySystem;
    case wgcdecl::AppCapabilityAccessStatus_NotDeclaredByApp: return WgcBorderAccess::NotDeclaredByApp;
    case wgcdecl::AppCapabilityAccessStatus_UserPromptRequired: return WgcBorderAccess::UserPromptRequired;
    }
    // Reached when the system returns a status the switch does not list.
    return WgcBorderAccess::NoAnswer;
}

// The request made on a thread of the multithreaded apartment of its own: the caller
// may sit in a single-threaded one that pumps no messages while it waits.
std::optional<WgcBorderAccess> askBorderless() {
    std::optional<WgcBorderAccess> answer;
    std::thread([&answer] {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The interface pointers are locals of requestBorderless, so they are released before
        // CoUninitialize leaves the apartment. Writing to `answer` by reference works because the
        // thread is joined before the function returns.
        answer = requestBorderless();
        if (SUCCEEDED(com)) CoUninitialize();
    }).join();
    return answer;
}

// Each step builds on members the earlier ones stored: createDevice, createItem,
// createPoolAndSession, and only then the session switches, the handlers and startCapture. Most
// failures leave as WgcError.
class WinWgcRuntime final : public IWgcRuntime {
public:
    explicit WinWgcRuntime(VideoDevice& device) : d3d_(d3dDevice(device)) {}
    ~WinWgcRuntime() override {
        // Before close(), which drops the pool and the item that the tokens must be handed back
        // to.
        unregisterHandlers();
        close();
    }

    void createDevice() override {
        ComPtr<IDXGIDevice> dxgi;
        check(d3d_ ? d3d_.As(&dxgi) : E_POINTER);
        // Looked up, not imported: a d3d11.dll without it (Wine's, for one) must fail
        // this start with a logged error instead of ending the program.
        using CreateFn = decltype(&CreateDirect3D11DeviceFromDXGIDevice);
        static const auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice")));
        // This check always throws, so `create` is not null below. The lookup runs once per
        // process and a null result is kept too, so later starts fail the same way.
        if (!create) check(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
        ComPtr<IInspectable> inspectable;
        check(create(dxgi.Get(), inspectable.GetAddressOf()));
        check(inspectable.As(&device_));
    }

    WgcSize createItem(const CaptureTarget& target) override {
        auto interop = activationFactory<IGraphicsCaptureItemInterop>(
            RuntimeClass_Windows_Graphics_Capture_GraphicsCaptureItem);
        // GetAddressOf does not release what the pointer holds, so without this a second call
        // would leak the earlier item.
        item_.Reset();
        void** out = reinterpret_cast<void**>(item_.GetAddressOf());
        if (target.kind == CaptureKind::Monitor)
            check(interop->CreateForMonitor(reinterpret_cast<HMONITOR>(target.hmonitor),
                                            __uuidof(WGC::IGraphicsCaptureItem), out));
        else
            check(interop->CreateForWindow(reinterpret_cast<HWND>(target.hwnd), __uuidof(WGC::IGraphicsCaptureItem),
                                           out));
        WG::SizeInt32 size{};
        check(item_->get_Size(&size));
        return {size.Width, size.Height};
    }

    void createPoolAndSession(WgcSize size) override {
        auto statics = activationFactory<WGC::IDirect3D11CaptureFramePoolStatics2>(
            RuntimeClass_Windows_Graphics_Capture_Direct3D11CaptureFramePool);
        // A free-threaded pool raises FrameArrived on a worker thread of the system, so the
        // creating thread needs no dispatcher queue. The pixel format and the 3 buffers are
        // repeated in recreatePool; change them together.
        check(statics->CreateFreeThreaded(device_.Get(),
                                          ABI::Windows::Graphics::DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                          3, WG::SizeInt32{size.width, size.height}, pool_.ReleaseAndGetAddressOf()));
        check(pool_->CreateCaptureSession(item_.Get(), session_.ReleaseAndGetAddressOf()));
    }

    void setCursorCaptureEnabled(bool on) override {
        ComPtr<WGC::IGraphicsCaptureSession2> session2;
        // A system without this interface fails here with a WgcError, before anything has changed
        // on the session.
        check(session_.As(&session2));
        check(session2->put_IsCursorCaptureEnabled(on));
    }
    // The first call can block for about 2 s; callers arriving meanwhile wait for that same
    // answer.
    std::optional<WgcBorderAccess> requestBorderlessAccess() override {
        // The answer is the program's: asked once per process.
        static const std::optional<WgcBorderAccess> answer = askBorderless();
        return answer;
    }
    void setBorderRequired(bool on) override {
        ComPtr<WGC::IGraphicsCaptureSession3> session3;
        check(session_.As(&session3));
        check(session3->put_IsBorderRequired(on));
    }
    // MinUpdateInterval lives on a newer session interface than the ABI headers this
    // build has; the capture then runs at the system's own pace, as on older Windows.
    void setMinUpdateInterval(int64_t) override { check(E_NOINTERFACE); }

    void registerHandlers(std::function<void()> frameArrived, std::function<void()> closed) override {
        ComPtr<FrameArrivedHandler> onFrame;
        // Attach takes over the reference the handler was born with; assigning the raw pointer
        // would add another and leak it. The pool then holds its own until the handler is removed.
        onFrame.Attach(new FrameArrivedHandler(std::move(frameArrived)));
        check(pool_->add_FrameArrived(onFrame.Get(), &frameToken_));
        ComPtr<ItemClosedHandler> onClosed;
        onClosed.Attach(new ItemClosedHandler(std::move(closed)));
        // Should this one fail, frameToken_ is already set, so unregisterHandlers can still remove
        // the first handler.
        check(item_->add_Closed(onClosed.Get(), &closedToken_));
    }

    // A token of 0 means not registered, so calling this twice, or before registerHandlers, does
    // nothing.
    void unregisterHandlers() override {
        if (pool_ && frameToken_.value) pool_->remove_FrameArrived(frameToken_);
        if (item_ && closedToken_.value) item_->remove_Closed(closedToken_);
        frameToken_ = {};
        closedToken_ = {};
    }

    void startCapture() override { check(session_->StartCapture()); }

    std::unique_ptr<IWgcFrame> tryGetNextFrame() override {
        ComPtr<WGC::IDirect3D11CaptureFrame> frame;
        check(pool_->TryGetNextFrame(frame.GetAddressOf()));
        // An empty pool is a success with a null frame, not an error.
        if (!frame) return nullptr;
        return std::make_unique<WinFrame>(std::move(frame));
    }

    // Replaces only the buffers; the pool object stays, and with it the session and the registered
    // handlers.
    void recreatePool(WgcSize size) override {
        check(pool_->Recreate(device_.Get(), ABI::Windows::Graphics::DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized,
                              3, WG::SizeInt32{size.width, size.height}));
    }

    // Keeps d3d_ and device_, so createItem and createPoolAndSession can run again afterwards. A
    // second call finds null pointers and does nothing.
    void close() override {
        closeObject(session_);
        closeObject(pool_);
        session_.Reset();
        pool_.Reset();
        item_.Reset();
    }

    bool windowExists(WindowHandle window) override { return IsWindow(reinterpret_cast<HWND>(window)) != FALSE; }
    bool windowMinimized(WindowHandle window) override { return IsIconic(reinterpret_cast<HWND>(window)) != FALSE; }

private:
    ComPtr<ID3D11Device> d3d_;
    ComPtr<WD3D::IDirect3DDevice> device_;
    ComPtr<WGC::IGraphicsCaptureItem> item_;
    ComPtr<WGC::IDirect3D11CaptureFramePool> pool_;
    ComPtr<WGC::IGraphicsCaptureSession> session_;
    EventRegistrationToken frameToken_{};
    EventRegistrationToken closedToken_{};
};

class WinWgcWaiter final : public IWgcWaiter {
public:
    WinWgcWaiter() {
        // Auto-reset and initially unset: one wait consumes the signal, and several signals before
        // that wait merge into one. Three Frame signals may wake the thread once, so wakes do not
        // count frames.
        for (HANDLE& e : events_) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!timer_) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    }
    ~WinWgcWaiter() override {
        for (HANDLE e : events_)
            if (e) CloseHandle(e);
        if (timer_) CloseHandle(timer_);
    }
    WinWgcWaiter(const WinWgcWaiter&) = delete;
    WinWgcWaiter& operator=(const WinWgcWaiter&) = delete;

    // The constructor does not throw when a handle cannot be created, so this must be checked
    // before wait().
    bool valid() const override { return events_[0] && events_[1] && events_[2] && timer_; }
    void signal(Signal which) override {
        // Timer and Failed only come out of wait(); signalling them is ignored.
        const int i = which == Signal::Stop ? 0 : which == Signal::Frame ? 1 : which == Signal::Wake ? 2 : -1;
        if (i >= 0 && events_[i]) SetEvent(events_[i]);
    }
    void reset() override {
        // A Stop left from an earlier run would otherwise end the next run's first wait at once.
        for (HANDLE e : events_)
            if (e) ResetEvent(e);
        cancelTimer();
    }
    Signal wait() override {
        // The order is a priority: with several set, the lowest index is returned and the others
        // stay set. If Stop and Frame are both set, this wait returns Stop.
        const HANDLE handles[4] = {events_[0], events_[1], events_[2], timer_};
        switch (WaitForMultipleObjects(4, handles, FALSE, INFINITE)) {
        case WAIT_OBJECT_0: return Signal::Stop;
        case WAIT_OBJECT_0 + 1: return Signal::Frame;
        case WAIT_OBJECT_0 + 2: return Signal::Wake;
        case WAIT_OBJECT_0 + 3: return Signal::Timer;
        default: return Signal::Failed;
        }
    }
    void setTimer(int64_t units100ns) override {
        LARGE_INTEGER due{};
        // For example, 160000 units become -160000, due 16 ms from now.
        due.QuadPart = -units100ns; // negative: relative
        // The period of 0 makes it fire once per call, and a new call replaces a due time still
        // pending.
        SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
    }
    void cancelTimer() override {
        if (timer_) CancelWaitableTimer(timer_);
    }
    // Call on the capture thread itself, as an apartment is joined per thread. S_FALSE, already
    // joined, also counts and needs its CoUninitialize; a failure leaves nothing to undo in
    // threadEnding.
    void threadStarted() override { comJoined_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void threadEnding() override {
        if (comJoined_) CoUninitialize();
        comJoined_ = false;
    }

private:
    HANDLE events_[3]{}; // stop, frame, wake
    HANDLE timer_ = nullptr;
    bool comJoined_ = false;
};

} // namespace

std::unique_ptr<IWgcRuntime> createWgcRuntime(VideoDevice& device) { return std::make_unique<WinWgcRuntime>(device); }

std::unique_ptr<IWgcWaiter> createWgcWaiter() { return std::make_unique<WinWgcWaiter>(); }

bool wgcSupported() {
    try {
        auto statics = activationFactory<WGC::IGraphicsCaptureSessionStatics>(
            RuntimeClass_Windows_Graphics_Capture_GraphicsCaptureSession);
        boolean supported = false;
        // A failed call and an answer of no both read as unsupported.
        return SUCCEEDED(statics->IsSupported(&supported)) && supported;
    } catch (const WgcError&) {
        return false; // the class itself is missing before Windows 10 1803
    }
}

} // namespace tz
