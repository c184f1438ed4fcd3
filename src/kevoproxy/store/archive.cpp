#include "kevoproxy/store/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "kevoproxy/config/config.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/record.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/hash128.h"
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

// Writes all of line; one call unless the kernel takes it in parts.
void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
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
  const std::string config = ConfigPath();
  const size_t slash = config.rfind('/');
  if (slash == std::string::npos) return kArchiveFileName;
  return config.substr(0, slash + 1) + kArchiveFileName;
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

// Everything of a line after its time stamp: ,"chars":N,"text":"..."}
std::string lineRest(int64_t chars, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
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

std::string encodeLine(std::string_view id, int64_t ts, std::string_view rest) {
  std::string out;
  out.reserve(rest.size() + id.size() + 32);
  out += "{\"id\":";
  json::writeString(id, out);
  out += ",\"ts\":";
  out += std::to_string(ts);
  out += rest;
  return out;
}

// The parts of a text's line that depend on the text alone.
struct LineParts {
  std::string id;
  std::string rest;
};

util::MemoCache<LineParts>& archiveMemo() {
  static util::MemoCache<LineParts> m(kArchiveMemoBytes);
  return m;
}

std::shared_ptr<const LineParts> lineParts(std::string_view text) {
  if (!util::memoEnabled())
    return std::make_shared<const LineParts>(
        LineParts{computeId(text), lineRest(static_cast<int64_t>(text.size()), text)});
  const util::Hash128 key = util::hash128({"archive", text});
  if (auto hit = archiveMemo().get(key)) return hit;
  auto parts = std::make_shared<const LineParts>(
      LineParts{computeId(text), lineRest(static_cast<int64_t>(text.size()), text)});
  archiveMemo().put(key, *parts, sizeof(LineParts) + parts->id.size() + parts->rest.size());
  return parts;
}

}  // namespace

void clearArchiveMemo() {
  archiveMemo().clear();
}

size_t archiveMemoBytes() {
  return archiveMemo().bytes();
}

std::string archiveId(std::string_view text) {
  // The id is asked for just before the text is archived: one lookup serves both.
  return util::memoEnabled() ? lineParts(text)->id : computeId(text);
}

std::string encodeArchiveEntry(const ArchiveEntry& e) {
  return encodeLine(e.ID, e.TS, lineRest(e.Chars, e.Text));
}

std::string archivePutAt(const std::string& path, std::string_view text) {
  const std::shared_ptr<const LineParts> parts = lineParts(text);
  // Built before the lock: the lock covers only the file work.
  std::string line = encodeLine(parts->id, static_cast<int64_t>(std::time(nullptr)), parts->rest);
  line += '\n';

  std::lock_guard<std::mutex> lock(archiveLock());
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kArchiveCap) (void)emptyFile(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kArchiveMode);
  if (fd < 0) return parts->id;
  writeAll(fd, line);
  ::close(fd);
  return parts->id;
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
