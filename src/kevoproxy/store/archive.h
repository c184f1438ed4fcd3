#pragma once
// The pruned-originals archive: "kevo-archive.jsonl" in the state folder (config/paths.h),
// one compact JSON line per archived text, emptied whole when it passes 4 MiB.
//
// Appends and clearing are serialized by one process-wide lock, so lines never
// interleave; listing reads without it and skips damaged lines. Nothing here throws:
// a directory that cannot be written leaves the archive as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kevo::store {

// Size above which the next append empties the file first.
inline constexpr int64_t kArchiveCap = 4194304;
inline constexpr const char* kArchiveFileName = "kevo-archive.jsonl";

// One archived text. Serialized with its members in this order: id, ts, chars, text.
struct ArchiveEntry {
  std::string ID;     // first 8 lower-case hex digits of SHA-256(Text)
  int64_t TS = 0;     // Unix seconds at archiving
  int64_t Chars = 0;  // byte length of Text
  std::string Text;

  bool operator==(const ArchiveEntry&) const = default;
};

// The archive file of fileLocations() (config/paths.h).
std::string ArchivePath();

// The archive id of a text: first 8 lower-case hex digits of its SHA-256 digest.
std::string archiveId(std::string_view text);

// Appends an entry for `text` to ArchivePath() and returns its id, always, whether
// or not the write succeeded. Does not look at the pruneArchive setting: callers do.
std::string archivePut(std::string_view text);

// Newest first, at most `limit` entries, one per id (the newest); damaged lines are
// skipped. Empty when the file is missing or unreadable.
std::vector<ArchiveEntry> ListArchive(int64_t limit);

// Empties the archive file. Returns the error text, empty on success; a missing file
// is not an error and is not created.
std::string ClearArchive();

// Pruning asks for the id of the same outputs on every request of a conversation:
// ids are remembered (util::MemoCache, keyed by XXH3-128 of the text), so a text
// seen before costs no SHA-256.
inline constexpr size_t kArchiveMemoBytes = size_t{2} << 20;
void clearArchiveMemo();
size_t archiveMemoBytes();

// One archive line without its line feed.
std::string encodeArchiveEntry(const ArchiveEntry& e);

// The same operations on an explicit file path (the public ones use ArchivePath()).
std::string archivePutAt(const std::string& path, std::string_view text);
std::vector<ArchiveEntry> listArchiveAt(const std::string& path, int64_t limit);
std::string clearArchiveAt(const std::string& path);

}  // namespace kevo::store
