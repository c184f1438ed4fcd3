#pragma once
// A conversation record as the shared store keeps it: JSON text, the forwarded
// entries as the JSON values they are and the hashes in hex. The hashes are
// seeded; a record made under another seed reads without its memory (a cold
// start, never wrong bytes).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kevoproxy/ledger/ledger.h"

namespace kevo::share {

// The record's figures and counts; its forwarded memory is kept apart (encodeMemory),
// as most changes leave it alone and it is by far the larger part.
std::string encodeRecord(const ledger::ConversationRecord& record);
// None when the text is not a record of this version. Without memory.
std::optional<ledger::ConversationRecord> decodeRecord(std::string_view text);

std::string encodeMemory(const transform::ForwardMemory& memory);
// None when the text is not a memory of this version or was made under another seed.
std::shared_ptr<const transform::ForwardMemory> decodeMemory(std::string_view text);

}  // namespace kevo::share
