#pragma once
// Stand-ins of the system seams the Windows encoders share: the runtime library and
// the Direct3D 11 calls. Textures are plain addresses; references are counted.
#include "encode/GpuSeams.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tz::test {

// A library whose exports are the given addresses.
class FakeLibrary final : public IRuntimeLibrary {
public:
    struct State {
        bool present = true;
        std::map<std::string, void*> exports;
        int loads = 0;
        int unloads = 0;
        bool loaded = false;
        std::string lastName;
    };
    explicit FakeLibrary(State& state) : s_(state) {}
    bool load(const char* name) override {
        s_.lastName = name;
        if (!s_.present) return false;
        ++s_.loads;
        s_.loaded = true;
        return true;
    }
    void* symbol(const char* name) override {
        auto it = s_.exports.find(name);
        // Registered exports are found only between load and unload.
        return s_.loaded && it != s_.exports.end() ? it->second : nullptr;
    }
    void unload() override {
        if (!s_.loaded) return;
        s_.loaded = false;
        ++s_.unloads;
    }

private:
    State& s_;
};

class FakeGpu final : public IEncoderGpu {
public:
    std::map<VideoHandle, int> references; // retain minus release, per object
    std::vector<VideoHandle> created;
    int failCreatesAfter = -1;           // -1: never fail
    std::vector<std::pair<VideoHandle, VideoHandle>> copies;
    std::vector<uint8_t> bufferBytes = std::vector<uint8_t>(64, 0x5A);
    struct TextureInfo {
        uint32_t width, height;
        bool renderTarget;
    };
    std::map<VideoHandle, TextureInfo> textures;

    void retain(VideoHandle o) override { ++references[o]; }
    void release(VideoHandle o) override { --references[o]; }
    VideoHandle createNv12Texture(const VideoDevice&, uint32_t w, uint32_t h, bool renderTarget) override {
        if (failCreatesAfter == 0) return nullptr;
        if (failCreatesAfter > 0) --failCreatesAfter;
        VideoHandle t = next();
        textures[t] = {w, h, renderTarget};
        return t;
    }
    VideoHandle createReadbackBuffer(const VideoDevice&, uint32_t) override { return next(); }
    bool mapForRead(const VideoDevice&, VideoHandle, uint8_t*& data, uint32_t& pitch) override {
        data = bufferBytes.data();
        pitch = uint32_t(bufferBytes.size());
        return true;
    }
    void unmap(const VideoDevice&, VideoHandle) override {}
    void copyTexture(const VideoDevice&, VideoHandle from, VideoHandle to) override { copies.emplace_back(from, to); }
    std::optional<uint32_t> adapterIndex(const VideoDevice&) override { return adapter; }
    std::optional<uint32_t> adapter = 0; // the device's DXGI adapter

    // Every reference taken was given back, and each object made here released once.
    bool balanced() const {
        for (auto& [o, count] : references) {
            const bool made = std::find(created.begin(), created.end(), o) != created.end();
            if (count != (made ? -1 : 0)) return false;
        }
        for (VideoHandle o : created)
            if (!references.count(o)) return false;
        return true;
    }

private:
    VideoHandle next() {
        storage_.push_back(std::make_unique<char>(0));
        VideoHandle h = storage_.back().get();
        created.push_back(h);
        return h;
    }
    std::vector<std::unique_ptr<char>> storage_;
};

// The pipeline's device and immediate context as the encoders see them: two handles
// the stand-ins compare with what reaches them.
struct FakeDevice {
    char d3d = 0;
    char context = 0;
    VideoDevice handles() { return VideoDevice{&d3d, &context}; }
};

// Pictures that the encoders see as distinct textures.
struct FakeSurfaces {
    std::vector<uint8_t> textures = std::vector<uint8_t>(16);
    VideoSurface at(size_t i, uint32_t w = 1280, uint32_t h = 720) {
        return VideoSurface{textures.data() + i, PixelFormat::Nv12, w, h};
    }
};

} // namespace tz::test
