#pragma once
// Test hook, off by default: numbers the I/O steps of relayed and replayed
// replies (each client write, the upstream request, each upstream read) from 0
// and makes the one numbered failAt fail as a broken peer would. Tests sweep
// failAt over 0, 1, 2, ... to walk every way out of a reply.

#include <cstdint>

namespace kevo::srv::fault {

// Arms the hook: the step numbered n fails (n < 0 turns it off) and the step
// count starts again from 0.
void failStep(int64_t n);
// Counts one step; true when this step is to fail.
bool fails();
// Steps counted since the hook was armed.
int64_t steps();

}  // namespace kevo::srv::fault
