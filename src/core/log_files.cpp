/*
 * Appends text to files with raw POSIX calls and returns failures as errno values; two small text
 * tests sit beside it.
 */
#include "core/log_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace korvane::core {

bool begins_traceback(std::string_view chunk) { return chunk.starts_with("Traceback"); }

bool is_windowed_interpreter(std::string_view executable) {
    return executable.ends_with("pythonw.exe");
}

int append_to_file(const char* path, std::string_view data) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int error = 0;
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends
        // the other 6.
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    // An earlier write error takes precedence over one from close.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error;
}

}  // namespace korvane::core
