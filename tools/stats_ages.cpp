// SPDX-License-Identifier: MIT
// ixstat --ages on a terminal or in a log: the memberships' ages as a bar
// chart, active forums beside inactive ones, fitted to the width given and
// coloured only for a terminal, then what a pack of each day count deletes.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tools/set_stats.h"

namespace ixcore {

namespace {

// Must hold the longest first-column text, "days joined ago" (15 characters), with a blank after
// it; padRight never cuts, so a longer label would push its row out of line.
constexpr unsigned labelWidth = 16;
constexpr unsigned gapWidth = 3;
constexpr unsigned narrowest = 50;
// Caps a width taken from COLUMNS, while the value is still a long, so the cast to unsigned cannot
// wrap.
constexpr unsigned widest = 1000;
const char* const activeColour = "\033[1;31m";
const char* const inactiveColour = "\033[1;36m";
const char* const resetColour = "\033[0m";

std::string bucketLabel(const AgeBucket& b) {
    // countAges gives the first bucket fromDays 0 and the last toDays -1, so its edges read "up to
    // 30", "30 to 60" and finally "over 730".
    char text[32];
    if (b.fromDays == 0) std::snprintf(text, sizeof text, "up to %d", static_cast<int>(b.toDays));
    else if (b.toDays < 0) std::snprintf(text, sizeof text, "over %d", static_cast<int>(b.fromDays));
    else std::snprintf(text, sizeof text, "%d to %d", static_cast<int>(b.fromDays), static_cast<int>(b.toDays));
    return text;
}

std::string padRight(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string padLeft(const std::string& s, size_t width) {
    return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

// One side of a row: the count right-aligned, then its bar; every cell of
// the side's width is filled, so that the right side lines up.
std::string side(uint64_t count, uint64_t largest, unsigned countWidth, unsigned barWidth, const char* colour,
                 bool pad) {
    // Rounds to the nearest cell: with largest 200 and barWidth 24, a count of 50 gives (1200 +
    // 100) / 200 = 6. An empty board has largest 0 and must not divide.
    size_t bar = largest == 0 ? 0 : static_cast<size_t>((count * barWidth + largest / 2) / largest);
    // A count too small to round up to a cell still shows one, so that it differs from zero.
    if (count > 0 && bar == 0) bar = 1;
    std::string s = padLeft(std::to_string(count), countWidth) + " ";
    if (bar > 0) s += std::string(colour) + std::string(bar, '#') + (colour[0] != '\0' ? resetColour : "");
    // Padding is reckoned from bar, not from s.size(), because the colour sequences add bytes but
    // take no columns. The subtraction cannot wrap while count <= largest and barWidth >= 1.
    if (pad) s += std::string(barWidth - bar, ' ');
    return s;
}

}  // namespace

ChartStyle chartStyleForStdout() {
    ChartStyle style;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const char* columns = std::getenv("COLUMNS");
    char* end = nullptr;
    const long fromEnvironment = columns != nullptr ? std::strtol(columns, &end, 10) : 0;
    struct winsize size {};
    // COLUMNS counts only when the whole text is a positive number: "80x", "" and "0" fall through
    // to the terminal's width. It also applies when output is not a terminal.
    if (columns != nullptr && *columns != '\0' && *end == '\0' && fromEnvironment > 0)
        style.columns = static_cast<unsigned>(std::min<long>(fromEnvironment, widest));
    else if (terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        style.columns = size.ws_col;
    const char* noColour = std::getenv("NO_COLOR");
    style.colour = terminal && (noColour == nullptr || noColour[0] == '\0');
    return style;
}

std::string agesText(const BoardStats& stats, const ChartStyle& style) {
    const AgeStats& a = stats.ages;
    // Undated counts share the scale with the buckets, so side never gets a count above largest.
    uint64_t largest = std::max(a.undatedActive, a.undatedInactive);
    for (const AgeBucket& b : a.buckets) largest = std::max({largest, b.active, b.inactive});
    const unsigned countWidth = std::max<unsigned>(5, static_cast<unsigned>(std::to_string(largest).size()));
    const unsigned columns = std::max(style.columns, narrowest);
    const unsigned fixedPart = labelWidth + 2 * (countWidth + 1) + gapWidth;
    // At 80 columns with 5-digit counts, fixedPart is 16 + 12 + 3 = 31 and each bar gets 49 / 2 =
    // 24. The comparison comes first because the unsigned subtraction would wrap when very long
    // counts outgrow the width.
    const unsigned barWidth = columns > fixedPart + 2 ? (columns - fixedPart) / 2 : 1;
    const char* active = style.colour ? activeColour : "";
    const char* inactive = style.colour ? inactiveColour : "";

    const time_t now = stats.now;
    struct tm local {};
    char when[32] = "?";
    // The "?" stays when the clock value cannot be converted.
    if (::localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::string out = std::string("Membership ages at ") + when + "\n";
    const unsigned sideWidth = countWidth + 1 + barWidth;
    // The gap is added to the left heading's width so that the right heading starts where the
    // right-hand counts' field does.
    out += padRight("days joined ago", labelWidth) + padRight("active forums", sideWidth + gapWidth) +
           "inactive (kept)\n";
    for (const AgeBucket& b : a.buckets)
        out += padRight(bucketLabel(b), labelWidth) + side(b.active, largest, countWidth, barWidth, active, true) +
               std::string(gapWidth, ' ') + side(b.inactive, largest, countWidth, barWidth, inactive, false) + "\n";
    out += padRight("no date (kept)", labelWidth) +
           side(a.undatedActive, largest, countWidth, barWidth, active, true) + std::string(gapWidth, ' ') +
           side(a.undatedInactive, largest, countWidth, barWidth, inactive, false) + "\n";
    // Trailing blanks of a right side that has no bar.
    std::string trimmed;
    size_t start = 0;
    while (start < out.size()) {
        // Every line in out ends in a newline, so find always succeeds and end + 1 moves forward.
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        trimmed += line + "\n";
        start = end + 1;
    }
    trimmed += "A pack of N days would delete now:\n";
    std::string line;
    for (const auto& [days, count] : a.wouldDelete) {
        const std::string item = std::to_string(days) + " days: " + std::to_string(count) +
                                 (stats.counted && days == stats.days ? " (--days)" : "");
        // The 3 is the separator put before a further item. An item is never split, and the first
        // one on a line is taken whatever its length.
        if (!line.empty() && line.size() + 3 + item.size() > columns) {
            trimmed += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "  " : "   ") + item;
    }
    return trimmed + line + "\n";
}

}  // namespace ixcore
