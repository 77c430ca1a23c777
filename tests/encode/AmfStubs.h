/*
 * Lets a test build a context, component, surface, buffer or factory that does nothing on its own.
 * Two templates layer the shared methods, property storage first and AMFData on top of it, and the
 * concrete classes add what is particular to their interface. No state is held: arguments are
 * dropped, getters answer zero or null, and output pointers stay as the caller had them. Methods
 * returning AMF_RESULT name their error because a value-initialized result would be zero, which is
 * AMF_OK.
 */
#pragma once
// Every method of the AMF interfaces the encoder meets, answering "not implemented",
// so that a stand-in overrides only what it scripts. Made from AMF 1.5.2's public
// headers; the compiler checks them against whichever headers are in use.
#include <components/Component.h>
#include <core/Buffer.h>
#include <core/Context.h>
#include <core/Factory.h>
#include <core/Surface.h>

namespace tz::test {
using namespace amf; // the declarations read as the headers write them

// The interface and property-storage methods every object below has.
template <typename Base>
class StubPropertyStorage : public Base {
public:
    amf_long AMF_STD_CALL Acquire() override { return {}; }
    amf_long AMF_STD_CALL Release() override { return {}; }
    AMF_RESULT AMF_STD_CALL QueryInterface(const AMFGuid&, void**) override { return AMF_NOT_IMPLEMENTED; }
    // The typed SetProperty templates in AMF's headers wrap their value in a variant and end here,
    // so one override sees integers, sizes, rates and strings alike. The struct arrives by value,
    // but a string inside it is still a pointer to the caller's memory, so an override that
    // records strings has to copy the text.
    AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t*, AMFVariantStruct) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t*, AMFVariantStruct*) const override { return AMF_NOT_IMPLEMENTED; }
    amf_bool AMF_STD_CALL HasProperty(const wchar_t*) const override { return {}; }
    amf_size AMF_STD_CALL GetPropertyCount() const override { return {}; }
    AMF_RESULT AMF_STD_CALL GetPropertyAt(amf_size, wchar_t*, amf_size, AMFVariantStruct*) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Clear() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL AddTo(AMFPropertyStorage*, amf_bool, amf_bool) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CopyTo(AMFPropertyStorage*, amf_bool) const override { return AMF_NOT_IMPLEMENTED; }
    void AMF_STD_CALL AddObserver(AMFPropertyStorageObserver*) override { }
    void AMF_STD_CALL RemoveObserver(AMFPropertyStorageObserver*) override { }
};

// What surfaces and buffers add as AMFData.
template <typename Base>
class StubData : public StubPropertyStorage<Base> {
public:
    AMF_MEMORY_TYPE AMF_STD_CALL GetMemoryType() override { return {}; }
    AMF_RESULT AMF_STD_CALL Duplicate(AMF_MEMORY_TYPE, AMFData**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Convert(AMF_MEMORY_TYPE) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Interop(AMF_MEMORY_TYPE) override { return AMF_NOT_IMPLEMENTED; }
    AMF_DATA_TYPE AMF_STD_CALL GetDataType() override { return {}; }
    amf_bool AMF_STD_CALL IsReusable() override { return {}; }
    void AMF_STD_CALL SetPts(amf_pts) override { }
    amf_pts AMF_STD_CALL GetPts() override { return {}; }
    void AMF_STD_CALL SetDuration(amf_pts) override { }
    amf_pts AMF_STD_CALL GetDuration() override { return {}; }
};

// Init, lock and allocation calls all fail and the device getters give null, so a caller that
// checks results stops at its first step. Default arguments follow the static type of the call:
// through an AMFContext pointer the header's defaults apply, while a call on StubContext itself
// must pass every argument.
class StubContext : public StubPropertyStorage<amf::AMFContext> {
public:
    AMF_RESULT AMF_STD_CALL Terminate() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitDX9(void*) override { return AMF_NOT_IMPLEMENTED; }
    void* AMF_STD_CALL GetDX9Device(AMF_DX_VERSION) override { return nullptr; }
    AMF_RESULT AMF_STD_CALL LockDX9() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockDX9() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitDX11(void*, AMF_DX_VERSION) override { return AMF_NOT_IMPLEMENTED; }
    void* AMF_STD_CALL GetDX11Device(AMF_DX_VERSION) override { return nullptr; }
    AMF_RESULT AMF_STD_CALL LockDX11() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockDX11() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitOpenCL(void*) override { return AMF_NOT_IMPLEMENTED; }
    void* AMF_STD_CALL GetOpenCLContext() override { return nullptr; }
    void* AMF_STD_CALL GetOpenCLCommandQueue() override { return nullptr; }
    void* AMF_STD_CALL GetOpenCLDeviceID() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL GetOpenCLComputeFactory(AMFComputeFactory **) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitOpenCLEx(AMFComputeDevice *) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL LockOpenCL() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockOpenCL() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitOpenGL(amf_handle, amf_handle, amf_handle) override { return AMF_NOT_IMPLEMENTED; }
    amf_handle AMF_STD_CALL GetOpenGLContext() override { return nullptr; }
    amf_handle AMF_STD_CALL GetOpenGLDrawable() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL LockOpenGL() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockOpenGL() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitXV(void*) override { return AMF_NOT_IMPLEMENTED; }
    void* AMF_STD_CALL GetXVDevice() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL LockXV() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockXV() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL InitGralloc(void*) override { return AMF_NOT_IMPLEMENTED; }
    void* AMF_STD_CALL GetGrallocDevice() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL LockGralloc() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL UnlockGralloc() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL AllocBuffer(AMF_MEMORY_TYPE, amf_size, AMFBuffer**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL AllocSurface(AMF_MEMORY_TYPE, AMF_SURFACE_FORMAT, amf_int32, amf_int32, AMFSurface**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL AllocAudioBuffer(AMF_MEMORY_TYPE, AMF_AUDIO_FORMAT, amf_int32, amf_int32, amf_int32, AMFAudioBuffer**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateBufferFromHostNative(void*, amf_size, AMFBuffer**, AMFBufferObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromHostNative(AMF_SURFACE_FORMAT, amf_int32, amf_int32, amf_int32, amf_int32, void*, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromDX9Native(void*, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    // An override that succeeds stores a surface through the second argument, with a reference the
    // caller then owns. The observer is how AMF reports that the surface is being released, so a
    // test of texture reuse needs an override that keeps it and calls it.
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromDX11Native(void*, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromOpenGLNative(AMF_SURFACE_FORMAT, amf_handle, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromGrallocNative(amf_handle, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromOpenCLNative(AMF_SURFACE_FORMAT, amf_int32, amf_int32, void**, AMFSurface**, AMFSurfaceObserver*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateBufferFromOpenCLNative(void*, amf_size, AMFBuffer**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetCompute(AMF_MEMORY_TYPE, AMFCompute**) override { return AMF_NOT_IMPLEMENTED; }
};

class StubComponent : public StubPropertyStorage<amf::AMFComponent> {
public:
    amf_size AMF_STD_CALL GetPropertiesInfoCount() const override { return {}; }
    AMF_RESULT AMF_STD_CALL GetPropertyInfo(amf_size, const AMFPropertyInfo**) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetPropertyInfo(const wchar_t*, const AMFPropertyInfo**) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL ValidateProperty(const wchar_t*, AMFVariantStruct, AMFVariantStruct*) const override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Init(AMF_SURFACE_FORMAT, amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL ReInit(amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Terminate() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Drain() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Flush() override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL SubmitInput(AMFData*) override { return AMF_NOT_IMPLEMENTED; }
    // This is neither AMF_REPEAT, by which AMF says no output is ready yet, nor AMF_EOF, which
    // ends a drain. A polling caller therefore sees a plain error, and an override picks among
    // these results to make it wait, finish or take a frame.
    AMF_RESULT AMF_STD_CALL QueryOutput(AMFData**) override { return AMF_NOT_IMPLEMENTED; }
    AMFContext* AMF_STD_CALL GetContext() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL SetOutputDataAllocatorCB(AMFDataAllocatorCB*) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetCaps(AMFCaps**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL Optimize(AMFComponentOptimizationCallback*) override { return AMF_NOT_IMPLEMENTED; }
};

// Declaring AddObserver and RemoveObserver for surface observers would hide the inherited pair for
// property observers. The using declarations keep both overloads callable on this class.
class StubSurface : public StubData<amf::AMFSurface> {
public:
    using StubData::AddObserver;
    using StubData::RemoveObserver;
    AMF_SURFACE_FORMAT AMF_STD_CALL GetFormat() override { return {}; }
    amf_size AMF_STD_CALL GetPlanesCount() override { return {}; }
    AMFPlane* AMF_STD_CALL GetPlaneAt(amf_size) override { return nullptr; }
    AMFPlane* AMF_STD_CALL GetPlane(AMF_PLANE_TYPE) override { return nullptr; }
    // Zero is AMF_FRAME_PROGRESSIVE, while AMF's unknown frame type is -1, so an untouched surface
    // reads as a progressive one.
    AMF_FRAME_TYPE AMF_STD_CALL GetFrameType() override { return {}; }
    void AMF_STD_CALL SetFrameType(AMF_FRAME_TYPE) override { }
    AMF_RESULT AMF_STD_CALL SetCrop(amf_int32, amf_int32, amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CopySurfaceRegion(AMFSurface*, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32, amf_int32) override { return AMF_NOT_IMPLEMENTED; }
    void AMF_STD_CALL AddObserver(AMFSurfaceObserver*) override { }
    void AMF_STD_CALL RemoveObserver(AMFSurfaceObserver*) override { }
};

class StubBuffer : public StubData<amf::AMFBuffer> {
public:
    using StubData::AddObserver;
    using StubData::RemoveObserver;
    AMF_RESULT AMF_STD_CALL SetSize(amf_size) override { return AMF_NOT_IMPLEMENTED; }
    amf_size AMF_STD_CALL GetSize() override { return {}; }
    void* AMF_STD_CALL GetNative() override { return nullptr; }
    void AMF_STD_CALL AddObserver(AMFBufferObserver*) override { }
    void AMF_STD_CALL RemoveObserver(AMFBufferObserver*) override { }
};

// Derives from AMFFactory directly, since AMF's factory is neither reference counted nor a
// property store and so has no Acquire or Release to supply.
class StubFactory : public amf::AMFFactory {
public:
    AMF_RESULT AMF_STD_CALL CreateContext(AMFContext**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL CreateComponent(AMFContext*, const wchar_t*, AMFComponent**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL SetCacheFolder(const wchar_t*) override { return AMF_NOT_IMPLEMENTED; }
    const wchar_t* AMF_STD_CALL GetCacheFolder() override { return nullptr; }
    AMF_RESULT AMF_STD_CALL GetDebug(AMFDebug**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetTrace(AMFTrace**) override { return AMF_NOT_IMPLEMENTED; }
    AMF_RESULT AMF_STD_CALL GetPrograms(AMFPrograms**) override { return AMF_NOT_IMPLEMENTED; }
};

} // namespace tz::test
