#pragma once
// The process's limit on open files.

#include <cstdint>

namespace kevo {

// Raises the soft limit on open descriptors to the hard limit (each stream
// holds two: the client's and the upstream's, so the common soft limit of 1,024
// refuses streams long before the machine runs short). Call once at start.
// Returns the soft limit in force afterwards; failures leave it as it was.
uint64_t raiseOpenFileLimit();

}  // namespace kevo
