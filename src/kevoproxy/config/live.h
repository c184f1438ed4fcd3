#pragma once
// The live configuration and settings every request reads.
//
// Apply publishes a new immutable snapshot under one reader/writer lock; readers
// take a copy (cheap: a shared pointer) at the top of their work and never hold
// the lock across I/O. insecureTLS is a separate atomic for the transport switch.

#include <cstdint>
#include <memory>
#include <string>

#include "kevoproxy/config/config.h"
#include "kevoproxy/config/settings.h"

namespace kevo {

// Both published together: one consistent view.
struct LiveView {
  std::shared_ptr<const Config> config;
  Settings settings;
};

LiveView live();
std::shared_ptr<const Config> liveConfig();
bool insecureTLS();  // atomic, no lock

// Publishes a record: normalizes a copy, merges the live bypass set, fills the
// bypass set, computes the settings (presets, caps). Thread-safe.
void Apply(const Config& c);
// The settings Apply would publish for c (pure; used by Apply and tests).
Settings settingsFor(const Config& c);

// Under the exclusive lock: drops every entry equal to name from the live
// bypassedUps and appends it again when on; returns a copy of the result.
Config setLiveBypassedUp(const std::string& name, bool on);

}  // namespace kevo
