#pragma once
// The bypass switches: a global flag and the live set of bypassed upstream names.
// Both are read by every request without the settings lock.

#include <string>
#include <vector>

#include "kevoproxy/config/config.h"

namespace kevo {

void SetBypass(bool on);
bool globalBypass();

bool upstreamBypassed(const std::string& name);
void addLiveBypass(const std::string& name);
void removeLiveBypass(const std::string& name);
// The names in the set, in its iteration order.
std::vector<std::string> liveBypassNames();

// Appends to c.bypassedUps every live name it does not hold yet.
void mergeLiveBypasses(Config& c);

// Switches one upstream's bypass in the live set and the live configuration, then
// persists it to ConfigPath(). A failed save is logged; the switch stays as set.
// Any name is accepted. Returns on.
bool SetUpstreamBypass(const std::string& name, bool on);

}  // namespace kevo
