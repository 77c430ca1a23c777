#pragma once
// Windows.Graphics.Capture.GraphicsCaptureAccess (Windows 10 20348, Windows 11), declared
// from Microsoft's public documentation and metadata for ABI headers that predate it:
// the statics interface, and the async operation it returns, called through its
// vtable (IAsyncOperation<AppCapabilityAccessStatus>: IInspectable, put_Completed,
// get_Completed, GetResults), and its IAsyncInfo, the same in every SDK.
#include <windows.h>
#include <inspectable.h>

#include <cstdint>

namespace tz::wgcdecl {

inline constexpr const wchar_t* kGraphicsCaptureAccessClass = L"Windows.Graphics.Capture.GraphicsCaptureAccess";

// {743ED370-06EC-5040-A58A-901F0F757095}
inline constexpr GUID kIID_IGraphicsCaptureAccessStatics = {
    0x743ed370, 0x06ec, 0x5040, {0xa5, 0x8a, 0x90, 0x1f, 0x0f, 0x75, 0x70, 0x95}};

// Windows.Graphics.Capture.GraphicsCaptureAccessKind
enum GraphicsCaptureAccessKind : int32_t { GraphicsCaptureAccessKind_Borderless = 0 };

// Windows.Security.Authorization.AppCapabilityAccess.AppCapabilityAccessStatus
enum AppCapabilityAccessStatus : int32_t {
    AppCapabilityAccessStatus_DeniedBySystem = 0,
    AppCapabilityAccessStatus_NotDeclaredByApp = 1,
    AppCapabilityAccessStatus_DeniedByUser = 2,
    AppCapabilityAccessStatus_UserPromptRequired = 3,
    AppCapabilityAccessStatus_Allowed = 4,
};

// {00000036-0000-0000-C000-000000000046}
inline constexpr GUID kIID_IAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum AsyncInfoStatus : int32_t { AsyncInfoStatus_Started = 0, AsyncInfoStatus_Completed = 1 };

struct IAsyncInfoCalls : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncInfoStatus* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct IAccessStatusOperation : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(AppCapabilityAccessStatus* results) = 0;
};

struct IGraphicsCaptureAccessStatics : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(GraphicsCaptureAccessKind request,
                                                         IAccessStatusOperation** operation) = 0;
};

} // namespace tz::wgcdecl
