#pragma once
// Room service addresses and room codes: validation and the links derived from them.
// Pure functions, no I/O.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

// The 31 characters a room code is made of (no I, L, O, 0 or 1).
inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Trims blanks and line breaks, then every trailing "/"; accepts "http://x..." and
// "https://x..." only (the scheme as written, lower case).
std::optional<std::string> normalizeServerUrl(std::string_view text);

// Upper-cases; accepts exactly 6 characters of the room code alphabet. No trimming.
std::optional<std::string> normalizeRoomCode(std::string_view text);

// A typed code, a --join argument or a pasted link: trims, takes the fragment after the
// first "#" up to the next "&" when there is one, and normalizes it.
std::optional<std::string> roomCodeFromText(std::string_view text);

struct RoomLinkMatch {
    size_t position = 0;
    std::string code;
};

// First "<base>/#CODE" in the text (case-insensitive on the base), the code followed by
// the end of the text or by a character that is not an ASCII letter or digit.
std::optional<RoomLinkMatch> findRoomLink(std::string_view baseUrl, std::string_view text);

// The code of the earliest room link in the text on the server address or, when given,
// on the site address (the server's wins a tie). Nothing when the server URL is invalid.
std::optional<std::string> pickRoomLink(std::string_view serverUrl, std::string_view siteUrl,
                                        std::string_view text);

// "<server>/#CODE": the link users share and open in a browser.
std::optional<std::string> roomLink(std::string_view serverUrl, std::string_view code);

// "<server>/admin".
std::optional<std::string> adminUrl(std::string_view serverUrl);

// "ws[s]://<host...>/ws?code=CODE[&token=TOKEN]".
std::optional<std::string> signalingUrl(std::string_view serverUrl, std::string_view code,
                                        std::string_view token);

// 43 characters of unpadded URL-safe Base64 (32 bytes).
bool isValidRoomKey(std::string_view key);

// The extra header line that carries a room key: empty for no key, else
// "X-Room-Key: <key>\r\n".
std::string roomKeyHeader(std::string_view key);

} // namespace tz
