/*
 * Converts captured textures to NV12 on the GPU with the Direct3D 11 video processor, writing into
 * a ring of output textures made by configure(). The processor and its views are built when the
 * first picture arrives and again whenever the input texture's size changes. Strong reductions
 * first pass through a mipmap chain, and if that cannot be had the processor scales the picture
 * alone. A surface returned by process() belongs to the ring and is overwritten when its slot
 * comes round again.
 */
#include "video/win/D3D11Scaler.h"

#include "base/Log.h"
#include "video/ScalerGeometry.h"
#include "video/win/D3D11Video.h"
#include "video/win/TextureDesc.h"

#include <algorithm>

namespace tz {

// Any failure ends in reset(), which leaves the ring empty, and process() then returns null.
bool D3D11Scaler::configure(VideoDevice& device, uint32_t width, uint32_t height) {
    reset();
    // The handles are tested first because the queries call through them. ID3D11VideoContext1 is
    // required for the colour space calls in rebuildProcessor().
    if (!device.device || !device.context ||
        FAILED(d3dDevice(device)->QueryInterface(__uuidof(ID3D11VideoDevice), &videoDevice_)) ||
        FAILED(d3dContext(device)->QueryInterface(__uuidof(ID3D11VideoContext1), &videoContext_))) {
        logLine("Scaler: device sem ID3D11VideoDevice/ID3D11VideoContext1");
        reset();
        return false;
    }
    device_ = d3dDevice(device);
    context_ = d3dContext(device);
    targetWidth_ = width;
    targetHeight_ = height;

    // Shader resources too: the vendors' encoders read their input as one.
    const D3D11_TEXTURE2D_DESC desc =
        textureDesc(width, height, DXGI_FORMAT_NV12, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    for (size_t k = 0; k < outputs_.size(); ++k) {
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, &outputs_[k]))) {
            logFormat("Scaler: falha ao criar textura NV12 {}x{}", width, height);
            reset();
            return false;
        }
        // The surface holds a bare pointer while outputs_[k] keeps the texture alive, so the two
        // must be filled and cleared together.
        surfaces_[k] = {outputs_[k].Get(), PixelFormat::Nv12, width, height};
    }
    return true;
}

// Input and output views are created against the enumerator, so they go together with it. The
// ring's textures stay, and the missing processor makes the next process() build a new one.
void D3D11Scaler::releaseProcessor() {
    for (CachedInput& c : inputCache_) c = {};
    for (auto& v : outputViews_) v.Reset();
    processor_.Reset();
    enumerator_.Reset();
    inputWidth_ = inputHeight_ = 0;
    cacheNext_ = 0;
}

// The cache keeps the source textures alive; this lets go of them without losing the processor.
// Views are made again on demand.
void D3D11Scaler::forgetInputs() {
    for (CachedInput& c : inputCache_) c = {};
    cacheNext_ = 0;
}

// Clears the sizes along with the textures so that prepareMips() finds no match. mipsUnavailable_
// is deliberately not touched: prepareMips() calls this before setting it.
void D3D11Scaler::releaseMips() {
    mipView_.Reset();
    mipTexture_.Reset();
    levelTexture_.Reset();
    mipFormat_ = DXGI_FORMAT_UNKNOWN;
    mipWidth_ = mipHeight_ = mipLevel_ = 0;
}

void D3D11Scaler::reset() {
    releaseProcessor();
    for (auto& o : outputs_) o.Reset();
    surfaces_ = {};
    videoContext_.Reset();
    videoDevice_.Reset();
    releaseMips();
    // The verdict held for the old device only; the next one may support mipmaps.
    mipsUnavailable_ = false;
    device_.Reset();
    context_.Reset();
    targetWidth_ = targetHeight_ = 0;
    ringIndex_ = 0;
}

// Makes sure the mip chain and the single-level texture fit this format, size and level, reusing
// them while all four values stay the same. False means the caller should go on without a
// pre-filter.
bool D3D11Scaler::prepareMips(DXGI_FORMAT format, uint32_t sw, uint32_t sh, uint32_t level) {
    if (mipTexture_ && mipFormat_ == format && mipWidth_ == sw && mipHeight_ == sh &&
        mipLevel_ == level)
        return true;
    releaseMips();
    UINT support = 0;
    if (FAILED(device_->CheckFormatSupport(format, &support)) ||
        !(support & D3D11_FORMAT_SUPPORT_MIP_AUTOGEN)) {
        logFormat("Scaler: o formato {} não gera mipmaps; reduções acima de 2x vão direto ao "
                  "video processor",
                  int(format));
        // Remembered until reset(), so the check and its log line are not repeated for each
        // picture.
        mipsUnavailable_ = true;
        return false;
    }
    // This size must agree with Direct3D's own halving, which rounds down (1921 wide is 960 at
    // level 1), because that mip level is copied whole into a texture of this size.
    const ScaleSize reduced = prefilteredSize(sw, sh, level);
    constexpr UINT kBind = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    D3D11_TEXTURE2D_DESC desc = textureDesc(sw, sh, format, kBind);
    // Level 0 is the full picture, so reaching level 2 takes three levels; deeper ones would be
    // wasted work.
    desc.MipLevels = level + 1;
    // Automatic generation requires both bind flags in kBind, shader resource and render target.
    desc.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
    const D3D11_TEXTURE2D_DESC levelDesc = textureDesc(reduced.width, reduced.height, format, kBind);
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, &mipTexture_)) ||
        FAILED(device_->CreateShaderResourceView(mipTexture_.Get(), nullptr, &mipView_)) ||
        FAILED(device_->CreateTexture2D(&levelDesc, nullptr, &levelTexture_))) {
        logFormat("Scaler: falha ao criar os mipmaps {}x{} (nível {})", sw, sh, level);
        releaseMips();
        // A failed creation also turns the pre-filter off for every size until reset().
        mipsUnavailable_ = true;
        return false;
    }
    // Recorded only once all three objects exist, so a match always means a complete set.
    mipFormat_ = format;
    mipWidth_ = sw;
    mipHeight_ = sh;
    mipLevel_ = level;
    logFormat("Scaler: pré-filtro por mipmaps {}x{} -> {}x{} (nível {}) antes do video "
              "processor -> {}x{}",
              sw, sh, reduced.width, reduced.height, level, targetWidth_, targetHeight_);
    return true;
}

// Builds the processor for one input texture size and the configured target. A failure releases
// everything again, and the next picture retries.
bool D3D11Scaler::rebuildProcessor(uint32_t inputWidth, uint32_t inputHeight) {
    releaseProcessor();
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    // Equal rates in and out, so no frame rate conversion is asked for.
    content.InputFrameRate = {60, 1};
    content.InputWidth = inputWidth;
    content.InputHeight = inputHeight;
    content.OutputFrameRate = {60, 1};
    content.OutputWidth = targetWidth_;
    content.OutputHeight = targetHeight_;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    if (FAILED(videoDevice_->CreateVideoProcessorEnumerator(&content, &enumerator_))) {
        logFormat("Scaler: CreateVideoProcessorEnumerator falhou para {}x{}", inputWidth,
                  inputHeight);
        releaseProcessor();
        return false;
    }
    UINT inputSupport = 0, outputSupport = 0;
    if (FAILED(enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &inputSupport)) ||
        FAILED(enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &outputSupport)) ||
        !(inputSupport & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) ||
        !(outputSupport & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
        logLine("Scaler: video processor não suporta BGRA -> NV12");
        releaseProcessor();
        return false;
    }
    if (FAILED(videoDevice_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_))) {
        logLine("Scaler: CreateVideoProcessor falhou");
        releaseProcessor();
        return false;
    }
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC viewDesc{};
    viewDesc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    viewDesc.Texture2D.MipSlice = 0;
    // One view for each ring texture, under the same index, so that process() can pick view and
    // surface with one number.
    for (size_t k = 0; k < outputs_.size(); ++k) {
        if (FAILED(videoDevice_->CreateVideoProcessorOutputView(
                outputs_[k].Get(), enumerator_.Get(), &viewDesc, &outputViews_[k]))) {
            logLine("Scaler: CreateVideoProcessorOutputView falhou");
            releaseProcessor();
            return false;
        }
    }
    ID3D11VideoProcessor* vp = processor_.Get();
    // The target is the whole output, so the part outside the picture's rectangle is filled with
    // the background colour: these are the black bars.
    const RECT target{0, 0, LONG(targetWidth_), LONG(targetHeight_)};
    videoContext_->VideoProcessorSetOutputTargetRect(vp, TRUE, &target);
    D3D11_VIDEO_COLOR black{};
    black.RGBA.R = 0;
    black.RGBA.G = 0;
    black.RGBA.B = 0;
    black.RGBA.A = 1;
    // FALSE says that the colour is given as RGBA, where zeros mean black; read as YCbCr they
    // would not.
    videoContext_->VideoProcessorSetOutputBackgroundColor(vp, FALSE, &black);
    // Limited-range BT.709 out and, in the next call, full-range RGB in. Both are stated so that
    // the conversion does not depend on the driver's defaults.
    videoContext_->VideoProcessorSetOutputColorSpace1(vp, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    videoContext_->VideoProcessorSetStreamColorSpace1(vp, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    videoContext_->VideoProcessorSetStreamFrameFormat(vp, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Keeps the driver's automatic enhancements from altering the picture.
    videoContext_->VideoProcessorSetStreamAutoProcessingMode(vp, 0, FALSE);
    inputWidth_ = inputWidth;
    inputHeight_ = inputHeight;
    logFormat("Scaler: video processor criado para entrada {}x{} -> {}x{}", inputWidth,
              inputHeight, targetWidth_, targetHeight_);
    return true;
}

// Finds or creates the view for a texture. Comparing addresses is enough because the cache holds a
// reference to each texture, so its address cannot pass to a new one while the entry exists.
ID3D11VideoProcessorInputView* D3D11Scaler::inputView(ID3D11Texture2D* texture) {
    for (const CachedInput& c : inputCache_)
        if (c.texture.Get() == texture) return c.view.Get();
    // Slots are replaced in turn, whichever was used last. The slot is emptied before the attempt,
    // so a failure leaves no texture without its view.
    CachedInput& slot = inputCache_[cacheNext_];
    cacheNext_ = (cacheNext_ + 1) % inputCache_.size();
    slot = {};
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC desc{};
    desc.FourCC = 0;
    desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MipSlice = 0;
    desc.Texture2D.ArraySlice = 0;
    ComPtr<ID3D11VideoProcessorInputView> view;
    if (FAILED(videoDevice_->CreateVideoProcessorInputView(texture, enumerator_.Get(), &desc,
                                                           &view))) {
        logLine("Scaler: CreateVideoProcessorInputView falhou");
        return nullptr;
    }
    slot.texture = texture;
    slot.view = view;
    return slot.view.Get();
}

// Returns null on failure; the configuration is kept for the next picture.
VideoSurface* D3D11Scaler::process(const CapturedImage& source, uint32_t contentWidth,
                                   uint32_t contentHeight) {
    ID3D11Texture2D* const sourceTexture = d3dTexture(source);
    // The first ring texture stands for a successful configure().
    if (!sourceTexture || !outputs_[0]) return nullptr;
    D3D11_TEXTURE2D_DESC sourceDesc{};
    sourceTexture->GetDesc(&sourceDesc);
    // The limit is the texture's actual size, not the one stated in `source`.
    uint32_t sw = std::min<uint32_t>(sourceDesc.Width, contentWidth);
    uint32_t sh = std::min<uint32_t>(sourceDesc.Height, contentHeight);
    if (sw == 0 || sh == 0) return nullptr;

    const ScaleSize fit = fitSize(sw, sh, targetWidth_, targetHeight_);
    const uint32_t level = prefilterLevel(sw, sh, fit.width, fit.height);
    ID3D11Texture2D* input = sourceTexture;
    if (level > 0 && !mipsUnavailable_ && prepareMips(sourceDesc.Format, sw, sh, level)) {
        // Right and bottom are exclusive, so just the content is copied and whatever lies beside
        // it cannot bleed into the averages.
        const D3D11_BOX box{0, 0, 0, sw, sh, 1};
        // The order matters: fill level 0, derive the smaller levels from it, then copy out the
        // wanted one. Generating first would average the previous picture.
        context_->CopySubresourceRegion(mipTexture_.Get(), 0, 0, 0, 0, sourceTexture, 0, &box);
        context_->GenerateMips(mipView_.Get());
        context_->CopySubresourceRegion(levelTexture_.Get(), 0, 0, 0, 0, mipTexture_.Get(), level,
                                        nullptr);
        input = levelTexture_.Get();
        const ScaleSize reduced = prefilteredSize(sw, sh, level);
        sw = reduced.width;
        sh = reduced.height;
    }

    D3D11_TEXTURE2D_DESC inputDesc{};
    input->GetDesc(&inputDesc);
    // Compares texture sizes, not content sizes: content that shrinks inside the same texture only
    // changes the source rectangle below.
    if (!processor_ || inputDesc.Width != inputWidth_ || inputDesc.Height != inputHeight_) {
        if (!rebuildProcessor(inputDesc.Width, inputDesc.Height)) return nullptr;
    }
    // Must come after the rebuild, which empties the cache; a view from the old enumerator does
    // not belong to the new processor.
    ID3D11VideoProcessorInputView* view = inputView(input);
    if (!view) return nullptr;

    ID3D11VideoProcessor* vp = processor_.Get();
    const RECT sourceRect{0, 0, LONG(sw), LONG(sh)};
    // For 1440x1080 content in a 1920x1080 target the picture spans columns 240 to 1680, with a
    // 240-pixel bar on each side.
    const ScaleRect dest = letterboxRect(sw, sh, targetWidth_, targetHeight_);
    const RECT destRect{LONG(dest.left), LONG(dest.top), LONG(dest.right), LONG(dest.bottom)};
    // Set for every picture, since the content size can change while the processor stays.
    videoContext_->VideoProcessorSetStreamSourceRect(vp, 0, TRUE, &sourceRect);
    videoContext_->VideoProcessorSetStreamDestRect(vp, 0, TRUE, &destRect);

    const size_t k = ringIndex_;
    // The ring moves on even if the blit fails, so that slot is passed over until its next turn.
    ringIndex_ = (ringIndex_ + 1) % outputs_.size();
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = view;
    if (FAILED(videoContext_->VideoProcessorBlt(vp, outputViews_[k].Get(), 0, 1, &stream)))
        return nullptr;
    return &surfaces_[k];
}

} // namespace tz
