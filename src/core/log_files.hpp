// Log-file chores of the stream loggers: the traceback header texts, the
// console-echo rule and appending one chunk of text to a file.
#pragma once

#include <string_view>

namespace korvane::core {

// Header put in front of a traceback in the error log: format texts whose
// placeholders are the time text, (the software version,) and the chunk.
inline constexpr std::string_view kTracebackHeaderWithVersion =
    "\n-----------------------------------\n"
    "Exception occurred: {0} (SW version: {1})\n"
    "-----------------------------------\n"
    "{2}";
inline constexpr std::string_view kTracebackHeader =
    "\n-----------------------------------\n"
    "Exception occurred: {0}\n"
    "-----------------------------------\n"
    "{1}";

// strftime format of the header's time text: [05-Mar-2021 @ 02:07:09 PM].
inline constexpr const char* kHeaderTimeFormat = "[%d-%b-%Y @ %I:%M:%S %p]";

// A chunk that opens a traceback (case-sensitive, from the first character).
bool begins_traceback(std::string_view chunk);

// Windowed interpreters have no console to echo to.
bool is_windowed_interpreter(std::string_view executable);

// Appends `data` to the file at `path` (created when missing, mode 0666
// less the umask), opened and closed by this call. Returns 0 or the errno
// of the failing step; the file is closed also after a failed write.
int append_to_file(const char* path, std::string_view data);

}  // namespace korvane::core
