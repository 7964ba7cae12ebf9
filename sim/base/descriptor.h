// Writing to a descriptor whole, as the log and the run's reports do.
#ifndef SIM_BASE_DESCRIPTOR_H_
#define SIM_BASE_DESCRIPTOR_H_

#include <string>

namespace ptz_sim {

// Writes all of `text`, waiting on a non-blocking descriptor that is full;
// false, with errno set, when the descriptor fails.
bool WriteAll(int fd, const std::string& text);

}  // namespace ptz_sim

#endif  // SIM_BASE_DESCRIPTOR_H_
