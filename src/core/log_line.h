// One line of the update log.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// A local wall-clock time, to the second.
struct CivilTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "YYYY-MM-DD HH:MM:SS", every field zero-padded.
std::string formatTimestamp(const CivilTime& time);

// The time stamp, ": ", the message, and one line feed (no carriage return,
// also on Windows). The control characters inside the message but the tab are
// escaped (escapeControlCharacters: "\n", "\r", "\x1B"), so that a text from
// outside (an option value) can neither start a line of its own that reads
// like the log's nor send escape sequences to a terminal that shows the log;
// everything else is written exactly as given. The line holds no control
// character but tabs and its one closing line feed.
std::string logLine(const CivilTime& time, std::string_view message);

}  // namespace handover
