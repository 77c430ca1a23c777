/*
 * Converts between an entry of the live source list and a form that can be found again in a later
 * list, where indexes may differ.
 */
#include "control/SourceChoice.h"

#include "base/TextCase.h"

namespace tz {

SavedSource targetFromSource(const std::vector<CaptureTarget>& targets, std::ptrdiff_t index) {
    SavedSource result;
    if (index < 0 || size_t(index) >= targets.size()) return result;
    const CaptureTarget& t = targets[size_t(index)];
    if (t.kind == CaptureKind::Monitor) {
        // Monitors are remembered by their 1-based place among monitors only: in window, monitor,
        // monitor, index 2 is saved as monitor 2.
        int before = 0;
        for (std::ptrdiff_t i = 0; i < index; ++i)
            if (targets[size_t(i)].kind == CaptureKind::Monitor) ++before;
        result.kind = SourceKind::Monitor;
        result.monitor = before + 1;
    } else if (t.kind == CaptureKind::Window && !t.exeName.empty()) {
        result.kind = SourceKind::Window;
        result.process = t.exeName;
        result.title = t.title;
    }
    return result;
}

std::optional<size_t> findSource(const std::vector<CaptureTarget>& targets, const SavedSource& source) {
    if (source.kind == SourceKind::Monitor) {
        int seen = 0;
        for (size_t i = 0; i < targets.size(); ++i) {
            if (targets[i].kind != CaptureKind::Monitor) continue;
            if (++seen == source.monitor) return i;
        }
        return std::nullopt;
    }
    if (source.kind == SourceKind::Window) {
        std::optional<size_t> first;
        for (size_t i = 0; i < targets.size(); ++i) {
            const CaptureTarget& t = targets[i];
            if (t.kind != CaptureKind::Window || !equalsIgnoringCase(t.exeName, source.process)) continue;
            // An exact title wins at once; otherwise the first window of the same process is the
            // fallback, since titles can change while a program runs.
            if (t.title == source.title) return i;
            if (!first) first = i;
        }
        return first;
    }
    return std::nullopt;
}

} // namespace tz
