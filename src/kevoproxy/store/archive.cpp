#include "kevoproxy/store/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "kevoproxy/config/paths.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/record.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/hash128.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/memo_cache.h"
#include "kevoproxy/util/utf8.h"

namespace kevo::store {
namespace {

// Archived tool outputs can hold secrets that escaped masking: owner-only.
constexpr mode_t kArchiveMode = 0600;

std::mutex& archiveLock() {
  static std::mutex m;
  return m;
}

// Replaces the file by an empty one. Returns the error text, empty on success.
std::string emptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kArchiveMode);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string err;
  if (::close(fd) != 0) err = "close " + path + ": " + std::strerror(errno);
  return err;
}

// Writes all of line; false when the kernel stops taking bytes (disk full, file
// size limit, I/O error).
bool writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What this process knows about one archive file since it was last emptied or
// cleared: the ids it appended (a text already there is not appended again) and
// the size it left the file at (a shorter file was emptied behind our back).
struct FileState {
  std::unordered_set<std::string> ids;
  int64_t size = -1;
  bool failing = false;  // the last append failed and was logged
};

// Keyed by path; only touched under the archive lock.
std::unordered_map<std::string, FileState>& fileStates() {
  static std::unordered_map<std::string, FileState> m;
  return m;
}

void forget(FileState& st) {
  st.ids.clear();
  st.size = -1;
}

// Appends line as one whole entry or not at all: a short write is cut back to the
// size before it, so a full disk never leaves half an entry for the next one to be
// glued to. A file that does not end with a line feed (cut by someone else) gets
// one first. Returns the error text, empty on success.
std::string appendWhole(int fd, std::string_view line, int64_t& sizeAfter) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::string("fstat: ") + std::strerror(errno);
  const off_t before = st.st_size;
  std::string_view out = line;
  std::string joined;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') {
    joined.reserve(line.size() + 1);
    joined += '\n';
    joined.append(line);
    out = joined;
  }
  if (!writeAll(fd, out)) {
    const int err = errno;
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
    sizeAfter = before;
    return std::strerror(err);
  }
  sizeAfter = before + static_cast<off_t>(out.size());
  return {};
}

// Offset just past the JSON object that starts at the first '{' of s, or npos when
// the object is not closed. Strings are skipped so braces inside texts do not count.
size_t objectEnd(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || s[i] != '{') return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// One line decoded as an entry; false when it is not a well-formed entry object
// (a member of the wrong kind spoils the whole line, unknown members are ignored).
bool decodeEntry(std::string_view line, ArchiveEntry& e) {
  const size_t end = objectEnd(line);
  if (end == std::string_view::npos) return false;
  if (line.find_first_not_of(" \t\r\n", end) != std::string_view::npos) return false;
  const auto v = json::parse(line.substr(0, end));
  if (!v || !v->isObject()) return false;
  auto text = [&](const char* key, std::string& into) {
    const json::Value* f = json::field(*v, key);
    if (!f || f->isNull()) return true;
    if (!f->isString()) return false;
    into = f->str();
    return true;
  };
  auto integer = [&](const char* key, int64_t& into) {
    const json::Value* f = json::field(*v, key);
    if (!f || f->isNull()) return true;
    const auto n = f->asInt();
    if (!n) return false;
    into = *n;
    return true;
  };
  return text("id", e.ID) && integer("ts", e.TS) && integer("chars", e.Chars) &&
         text("text", e.Text);
}

}  // namespace

std::string ArchivePath() {
  return fileLocations().archive();
}

namespace {

std::string computeId(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (size_t i = 0; i < 4; ++i) {
    id[2 * i] = kHex[md[i] >> 4];
    id[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return id;
}

util::MemoCache<std::string>& idMemo() {
  static util::MemoCache<std::string> m(kArchiveMemoBytes);
  return m;
}

}  // namespace

void clearArchiveMemo() {
  idMemo().clear();
}

size_t archiveMemoBytes() {
  return idMemo().bytes();
}

std::string archiveId(std::string_view text) {
  if (!util::memoEnabled()) return computeId(text);
  const util::Hash128 key = util::hash128({"archive id", text});
  if (auto hit = idMemo().get(key)) return *hit;
  std::string id = computeId(text);
  idMemo().put(key, id, sizeof id + id.size());
  return id;
}

namespace {

std::string encodeLine(std::string_view id, int64_t ts, int64_t chars, std::string_view text) {
  std::string out;
  out.reserve(text.size() + id.size() + 64);
  out += "{\"id\":";
  json::writeString(id, out);
  out += ",\"ts\":";
  out += std::to_string(ts);
  out += ",\"chars\":";
  out += std::to_string(chars);
  out += ",\"text\":";
  // The line must stay valid UTF-8 for any reader; invalid bytes become U+FFFD.
  if (utf8::valid(text))
    json::writeString(text, out);
  else
    json::writeString(utf8::sanitize(text), out);
  out += '}';
  return out;
}

}  // namespace

std::string encodeArchiveEntry(const ArchiveEntry& e) {
  return encodeLine(e.ID, e.TS, e.Chars, e.Text);
}

std::string archivePutAt(const std::string& path, std::string_view text) {
  std::string id = archiveId(text);

  std::lock_guard<std::mutex> lock(archiveLock());
  FileState& known = fileStates()[path];
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && st.st_size > kArchiveCap) {
    (void)emptyFile(path);
    forget(known);
  } else if (!exists || st.st_size < known.size) {
    forget(known);
  }
  // Ids are content-derived: the same id is the same text, already in the file.
  if (known.ids.contains(id)) return id;

  // Read access too: the last byte tells whether the file ends with a line feed.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kArchiveMode);
  if (fd < 0) return id;
  // Built only for texts that are written: the lock covers this, but repeated
  // texts, the common case, cost no serialization.
  std::string line = encodeLine(id, static_cast<int64_t>(std::time(nullptr)),
                                static_cast<int64_t>(text.size()), text);
  line += '\n';
  int64_t sizeAfter = -1;
  const std::string err = appendWhole(fd, line, sizeAfter);
  ::close(fd);
  known.size = sizeAfter;
  if (!err.empty()) {
    // Logged once per run of failures, not once per pruned output.
    if (!known.failing) log::printf("archive {}: entry not written: {}", path, err);
    known.failing = true;
    return id;
  }
  known.failing = false;
  known.ids.insert(id);
  return id;
}

std::vector<ArchiveEntry> listArchiveAt(const std::string& path, int64_t limit) {
  std::vector<ArchiveEntry> out;
  if (limit <= 0) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return out;
  const std::string data = std::move(buf).str();

  std::unordered_set<std::string> seen;
  size_t end = data.size();
  while (true) {
    const size_t nl = end == 0 ? std::string::npos : data.rfind('\n', end - 1);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    const std::string_view piece(data.data() + start, end - start);
    ArchiveEntry e;
    if (piece.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos && decodeEntry(piece, e) &&
        !e.ID.empty() && seen.insert(e.ID).second) {
      out.push_back(std::move(e));
      if (static_cast<int64_t>(out.size()) >= limit) break;
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  return out;
}

std::string clearArchiveAt(const std::string& path) {
  std::lock_guard<std::mutex> lock(archiveLock());
  struct stat st;
  fileStates().erase(path);
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return emptyFile(path);
}

std::string archivePut(std::string_view text) {
  return archivePutAt(ArchivePath(), text);
}

std::vector<ArchiveEntry> ListArchive(int64_t limit) {
  return listArchiveAt(ArchivePath(), limit);
}

std::string ClearArchive() {
  return clearArchiveAt(ArchivePath());
}

}  // namespace kevo::store
