// Text forms of points in time used by the process log and the audit log.
#pragma once

#include <chrono>
#include <string>

namespace orv42::support {

// "2006/01/02 15:04:05" in local time: the prefix of process log lines.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// RFC 3339 with whole seconds and the local offset, "Z" when local time is UTC:
// "2025-03-01T14:05:09+01:00".
std::string RFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace orv42::support
