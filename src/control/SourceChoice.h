#pragma once
// Between the live source list and the source config.json remembers.
#include "settings/Settings.h"
#include "video/CaptureTarget.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace tz {

// The remembered form of entry `index` of the live source list; kind none for an
// index outside it or an entry that cannot be remembered.
SavedSource targetFromSource(const std::vector<CaptureTarget>& targets, std::ptrdiff_t index);

// The entry of the live source list that a remembered source designates.
std::optional<size_t> findSource(const std::vector<CaptureTarget>& targets, const SavedSource& source);

} // namespace tz
