// Writing to a descriptor whole, as the log and the run's reports do, and
// reading a file given on a command line with its bound.
#ifndef SIM_BASE_DESCRIPTOR_H_
#define SIM_BASE_DESCRIPTOR_H_

#include <cstddef>
#include <string>

namespace ptz_sim {

// Writes all of `text`, waiting on a non-blocking descriptor that is full;
// false, with errno set, when the descriptor fails.
bool WriteAll(int fd, const std::string& text);

// Reads the file at `path` into *text, up to one byte past `max_bytes` and
// never more (/dev/zero has no end): a *text longer than `max_bytes` is a
// file too long. False when it cannot be opened or read.
bool ReadBounded(const std::string& path, std::size_t max_bytes,
                 std::string* text);

}  // namespace ptz_sim

#endif  // SIM_BASE_DESCRIPTOR_H_
