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
// also on Windows). A line feed or carriage return inside the message is
// written as "\n" or "\r", so that a text from outside (an option value)
// cannot start a line of its own that reads like the log's; everything else
// is written exactly as given.
std::string logLine(const CivilTime& time, std::string_view message);

}  // namespace handover
