#pragma once
// Once per run: ask the site which version is current, on a detached thread, so that
// start-up never waits. The main loop takes the single result when it is there.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

struct UpdateCheckResult {
    std::string version; // the site's version text, empty on failure
    std::string error;   // empty on success
};

// GET <site>/version.json and read its "version"; what the check's thread runs.
UpdateCheckResult fetchSiteVersion(const std::string& url);

class UpdateCheck {
public:
    // Kept alive by both the check and its thread; the thread may outlive everything.
    struct Shared {
        std::mutex lock;
        std::optional<UpdateCheckResult> result;
    };

    // Starts a check; an unfinished earlier one is abandoned. Throws std::system_error
    // when the thread cannot be started.
    void start(std::string_view siteUrl);

    // The result once the thread has finished, taken once: the shared state is then
    // released and pending() becomes false.
    std::optional<UpdateCheckResult> take();

    bool pending() const { return shared_ != nullptr; }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace tz
