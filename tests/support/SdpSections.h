#pragma once
// Reading a parsed description's media sections the same way under both WebRTC
// libraries: libdatachannel's media() returns a variant of a media and an application
// section, libs/rtc's returns the media section itself.
#include <rtc/rtc.hpp>

#include <string_view>
#include <type_traits>
#include <variant>

namespace tz::test {

// The media section, or null for an application section.
template <class Section>
const rtc::Description::Media* asMedia(const Section& section) {
    if constexpr (std::is_pointer_v<Section>) {
        return section;
    } else {
        return std::visit(
            [](auto* p) -> const rtc::Description::Media* {
                if constexpr (std::is_convertible_v<decltype(p), const rtc::Description::Media*>) return p;
                else return nullptr;
            },
            section);
    }
}

// The first media section of this type ("video", "audio"), or null.
inline const rtc::Description::Media* mediaSection(const rtc::Description& d, std::string_view type) {
    for (int i = 0; i < d.mediaCount(); ++i)
        if (const auto* m = asMedia(d.media(i)); m && m->type() == type) return m;
    return nullptr;
}

} // namespace tz::test
