/*
 * Fetches the site's version text on a background thread and hands it over through a lock-guarded
 * slot that the caller polls with take().
 */
#include "net/UpdateCheck.h"

#include "net/Http.h"
#include "net/Json.h"
#include "net/Version.h"

#include <fmt/format.h>

#include <thread>

namespace tz {

UpdateCheckResult fetchSiteVersion(const std::string& url) {
    UpdateCheckResult result;
    try {
        std::string error;
        auto response = httpRequest("GET", url, "", error);
        if (!response) {
            result.error = error;
        } else if (response->status != 200) {
            result.error = fmt::format("HTTP {}", response->status);
        } else {
            std::string version = jsonString(parseJsonObject(response->body), "version");
            if (parseVersion(version)) result.version = version;
            else result.error = "resposta inválida";
        }
    } catch (...) {
        // This runs as the body of a detached thread, where an escaping exception would end the
        // whole process.
        result = UpdateCheckResult{{}, "erro inesperado"};
    }
    return result;
}

void UpdateCheck::start(std::string_view siteUrl) {
    // Each start has its own state, so an abandoned thread writes its late result where no one
    // reads it.
    auto shared = std::make_shared<Shared>();
    shared_ = shared;
    std::string url = std::string(siteUrl) + "/version.json";
    std::thread([shared, url = std::move(url)] {
        UpdateCheckResult result = fetchSiteVersion(url);
        std::lock_guard lock(shared->lock);
        shared->result = std::move(result);
    }).detach();
}

std::optional<UpdateCheckResult> UpdateCheck::take() {
    if (!shared_) return std::nullopt;
    std::optional<UpdateCheckResult> result;
    {
        // The lock ends with this block, because the reset below may destroy the mutex.
        std::lock_guard lock(shared_->lock);
        result = shared_->result;
    }
    if (result) shared_.reset();
    return result;
}

} // namespace tz
