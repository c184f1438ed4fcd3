/*
 * Converts the configuration record to JSON text and back, and moves it between disk and memory.
 * One table pairs each JSON key with a pointer to a Config member; the decoder and the encoder
 * both walk it and choose their treatment by the member's type. Loading lays the file over the
 * defaults and then normalizes, while saving normalizes a copy, adds the live bypass names and
 * replaces the file by way of a temporary one. Both share the standing load error: a load clears
 * it and sets it again if decoding fails, and a completed save clears it.
 */
#include "kevoproxy/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/record.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/text.h"
#include "kevoproxy/util/utf8.h"

namespace kevo {
namespace {

using FieldRef =
    std::variant<std::string Config::*, int64_t Config::*,
                 std::map<std::string, std::string> Config::*, std::optional<bool> Config::*,
                 std::optional<int64_t> Config::*, std::vector<std::string> Config::*>;

// A Config member without a row here is neither read nor written. A new member of a type already
// in FieldRef needs only a row; a new type also needs its own branch in both visitors, because
// their last else takes whatever is left to be a map of texts.
struct FieldDef {
  const char* key;
  FieldRef ref;
};

// The file's keys, in the order they are written.
const FieldDef kFields[] = {
    {"host", &Config::host},
    {"port", &Config::port},
    {"upstreams", &Config::upstreams},
    {"notify", &Config::notify},
    {"compressThreshold", &Config::compressThreshold},
    {"compressEvery", &Config::compressEvery},
    {"summaryMaxTokens", &Config::summaryMaxTokens},
    {"fidelity", &Config::fidelity},
    {"stripReasoning", &Config::stripReasoning},
    {"filterToolOutput", &Config::filterToolOutput},
    {"contextWindow", &Config::contextWindow},
    {"insecureTLS", &Config::insecureTLS},
    {"terse", &Config::terse},
    {"effortRouting", &Config::effortRouting},
    {"keepRecent", &Config::keepRecent},
    {"maxToolChars", &Config::maxToolChars},
    {"headTail", &Config::headTail},
    {"slimTools", &Config::slimTools},
    {"slimDescriptions", &Config::slimDescriptions},
    {"redactSecrets", &Config::redactSecrets},
    {"summarizeUpstream", &Config::summarizeUpstream},
    {"summarizeModel", &Config::summarizeModel},
    {"bypassedUps", &Config::bypassedUps},
    {"promptCacheKey", &Config::promptCacheKey},
    {"maxOutputTokens", &Config::maxOutputTokens},
    {"responseCache", &Config::responseCache},
    {"toolFilter", &Config::toolFilter},
    {"authToken", &Config::authToken},
    {"pruneArchive", &Config::pruneArchive},
    {"pruneBatchTokens", &Config::pruneBatchTokens},
    {"pruneRunKeepTokens", &Config::pruneRunKeepTokens},
    {"bodyTimeoutSeconds", &Config::bodyTimeoutSeconds},
    {"maxPendingBodies", &Config::maxPendingBodies},
    {"clearKeepTokens", &Config::clearKeepTokens},
    {"clearKeepCalls", &Config::clearKeepCalls},
    {"clearExcludeTools", &Config::clearExcludeTools},
    {"cutMarginPercent", &Config::cutMarginPercent},
    {"cutMinRequests", &Config::cutMinRequests},
    {"promptCacheTtlSeconds", &Config::promptCacheTtlSeconds},
    {"upstreamPrices", &Config::upstreamPrices},
    {"ledgerMaxMB", &Config::ledgerMaxMB},
    {"sharedStore", &Config::sharedStore},
    {"sharedStoreTimeoutMs", &Config::sharedStoreTimeoutMs},
};

// A record held by an atomic reference: absent means no load error stands.
std::atomic<std::shared_ptr<const std::string>> gLoadErr;

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Words for error messages. The return after the switch is reached only by a kind outside the
// listed cases.
std::string kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "text";
    case json::Kind::Array:
      return "list";
    case json::Kind::Object:
      return "object";
  }
  return "value";
}

// Decoding reports the first problem and keeps going, so that every field that
// decodes is still filled. Messages name keys and kinds, never values: the file
// holds the access token and upstream passwords.
class Decoder {
 public:
  void note(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
  }
  // Moves the message out, so this is the last call made on a decoder. Empty means every field
  // decoded.
  std::string take() { return std::move(err_); }

  void mismatch(std::string_view key, const char* want, const json::Value& got) {
    note(fmt::format("{}: want {}, got {}", key, want, kindName(got)));
  }

  // Null leaves out as it was: a plain field keeps its earlier value, while a list item or map
  // entry, decoded into a fresh string, comes out empty.
  void text(std::string_view key, const json::Value& v, std::string& out) {
    if (v.isNull()) return;
    if (!v.isString()) return mismatch(key, "text", v);
    out = v.str();
  }

  // An empty result has always been noted already, so callers just skip the assignment and the old
  // value stays.
  std::optional<int64_t> integer(std::string_view key, const json::Value& v) {
    if (!v.isNumber()) {
      mismatch(key, "integer", v);
      return std::nullopt;
    }
    auto n = v.asInt();
    if (!n) note(fmt::format("{}: number is not a 64-bit integer", key));
    return n;
  }

  // The member's type decides what null means: texts, plain integers and maps keep what they hold,
  // optionals become absent, and lists become empty. A value of the wrong kind is noted and leaves
  // the member alone.
  void field(std::string_view key, const json::Value& v, Config& c, const FieldRef& ref) {
    std::visit(
        [&](auto member) {
          auto& out = c.*member;
          using T = std::remove_reference_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text(key, v, out);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (v.isNull()) return;
            if (auto n = integer(key, v)) out = *n;
          } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            if (v.isNull()) {
              out.reset();
            } else if (auto n = integer(key, v)) {
              out = *n;
            }
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (v.isNull()) {
              out.reset();
            } else if (v.isBool()) {
              out = v.asBool();
            } else {
              mismatch(key, "boolean", v);
            }
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v.isNull()) {
              out.clear();
              return;
            }
            if (!v.isArray()) return mismatch(key, "list of texts", v);
            // Cleared only once the value is known to be a list, so a wrong kind keeps the earlier
            // names. From here the file's list replaces the old one instead of extending it.
            out.clear();
            for (const auto& item : v.arr()) {
              std::string s;
              text(key, item, s);
              // A null item is kept as an empty text, but an item of another kind is dropped after
              // text() has noted it: ["a", null, 5] yields "a" and "" plus an error about the
              // number.
              if (item.isString() || item.isNull()) out.push_back(std::move(s));
            }
          } else {
            // upstreams: entries are added to the table already there.
            if (v.isNull()) return;
            if (!v.isObject()) return mismatch(key, "object", v);
            for (const auto& [name, url] : v.obj()) {
              std::string s;
              text(fmt::format("{} entry {}", key, text::quote(name)), url, s);
              // Same rule as for list items. An entry with a name already in the table overwrites
              // it, which is how a file replaces the "default" upstream set by DefaultConfig.
              if (url.isString() || url.isNull()) out[name] = std::move(s);
            }
          }
        },
        ref);
  }

 private:
  std::string err_;
};

// False covers both a file that cannot be opened and a failed read; Load then stays with the
// defaults and records no error. After a failed read, out may hold the part read so far.
bool readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Any error but EINTR ends the loop. An interrupted read matches no branch and is simply
      // tried again.
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// JSON must be UTF-8, so a text with invalid bytes is written as its sanitized copy and reads back
// different from the value in memory. Valid text passes through unaltered.
void writeText(std::string_view s, std::string& out) {
  if (utf8::valid(s)) {
    json::writeString(s, out);
  } else {
    json::writeString(utf8::sanitize(s), out);
  }
}

// Writes all of data to fd; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may accept fewer bytes than offered; with 100 offered and 60 taken, the next round
    // offers the remaining 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Sets only what has a fixed default here. The optional fields stay absent so that settingsFor can
// choose their values, some of which depend on the fidelity.
Config DefaultConfig() {
  Config c;
  c.host = "0.0.0.0";
  c.port = 5100;
  c.upstreams = {{"default", kDefaultUpstreamURL}};
  return c;
}

namespace {

std::string readExeDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink neither terminates the text nor reports truncation, so a result that fills the space
  // is treated as cut off and refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  // For an executable directly under the root, cutting at the slash would leave an empty text.
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

}  // namespace

std::string ExeDir() {
  // The executable does not move while it runs; the archive asks for every text it keeps.
  static const std::string dir = readExeDir();
  return dir;
}

std::string ConfigPath() {
  return fileLocations().config;
}

// An error does not mean that into is untouched: the fields that decoded are already stored. Keys
// outside the table are ignored, keys missing from the document keep their value in into, and a
// document of just null counts as success and changes nothing.
std::string decodeConfig(std::string_view bytes, Config& into) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return "unexpected end of JSON input";
  }
  const auto doc = json::parse(bytes);
  if (!doc) return "not valid JSON";
  if (doc->isNull()) return "";
  if (!doc->isObject()) return fmt::format("want an object, got {}", kindName(*doc));
  Decoder d;
  for (const auto& f : kFields) {
    if (const json::Value* v = json::field(*doc, f.key)) d.field(f.key, *v, into, f.ref);
  }
  return d.take();
}

// Only builds the record; it takes effect when handed to Apply. Normalizing comes after decoding
// because the file itself may hold an empty host or port 0.
Config Load() {
  Config c = DefaultConfig();
  // Cleared up front so that an error from an earlier load does not outlive a load that succeeds.
  setLoadErr(std::nullopt);
  const std::string path = ConfigPath();
  std::string bytes;
  if (readWholeFile(path, bytes)) {
    if (std::string err = decodeConfig(bytes, c); !err.empty()) {
      std::string msg = fmt::format("config {}: {}", path, err);
      log::printf("{} — using defaults for anything missing", msg);
      setLoadErr(std::move(msg));
    }
  }
  normalize(c);
  return c;
}

std::optional<std::string> LoadErr() {
  // The loaded pointer keeps the text alive while it is copied, even if another thread replaces
  // the error meanwhile.
  const auto e = gLoadErr.load();
  if (!e) return std::nullopt;
  return *e;
}

void setLoadErr(std::optional<std::string> message) {
  if (message) {
    gLoadErr.store(std::make_shared<const std::string>(std::move(*message)));
  } else {
    gLoadErr.store(nullptr);
  }
}

// Fills only what would otherwise be unset; other ports pass through unchecked. Running it twice
// gives the same result as once, so Load, Apply and SaveConfig can each call it.
void normalize(Config& c) {
  if (c.host.empty()) c.host = "0.0.0.0";
  if (c.port == 0) c.port = 5100;
  // A fresh table, so later edits of the caller's table never reach a published record.
  c.upstreams = std::map<std::string, std::string>(c.upstreams);
  // An existing "default" entry is kept, whatever its URL.
  c.upstreams.try_emplace("default", kDefaultUpstreamURL);
}

// Absent optionals and empty texts, lists and maps are left out, so the next load gives them their
// defaults again. The exceptions, written in every case, are host, port, notify and upstreams.
std::string encodeConfig(const Config& c) {
  std::string out = "{";
  bool first = true;
  const auto key = [&](const char* k) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::writeString(k, out);
    out += ": ";
  };
  for (const auto& f : kFields) {
    const std::string_view k = f.key;
    std::visit(
        [&](auto member) {
          const auto& v = c.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.empty() && k != "host") return;
            key(f.key);
            writeText(v, out);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            key(f.key);
            out += std::to_string(v);
          } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            if (!v) return;
            key(f.key);
            out += std::to_string(*v);
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            // An absent notify is written as null, which the decoder turns back into absent.
            if (!v && k != "notify") return;
            key(f.key);
            out += v ? std::string(text::boolean(*v)) : "null";
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v.empty()) return;
            key(f.key);
            out += "[";
            for (size_t i = 0; i < v.size(); i++) {
              out += i ? ",\n    " : "\n    ";
              writeText(v[i], out);
            }
            out += "\n  ]";
          } else {
            if (v.empty() && k != "upstreams") return;  // only the upstreams are always written
            key(f.key);
            if (v.empty()) {
              out += "{}";
              return;
            }
            // std::map iterates in ascending byte order of the names.
            out += "{";
            bool firstEntry = true;
            for (const auto& [name, url] : v) {
              out += firstEntry ? "\n    " : ",\n    ";
              firstEntry = false;
              writeText(name, out);
              out += ": ";
              writeText(url, out);
            }
            out += "\n  }";
          }
        },
        f.ref);
  }
  out += first ? "}" : "\n}";
  return out;
}

// Until the rename succeeds the old file at path stays as it was, so each failure return leaves
// the previous configuration in place. The caller's record is not changed.
std::string SaveConfig(const std::string& path, const Config& c) {
  Config copy = c;
  normalize(copy);
  // Keeps bypasses that are switched on but missing from c. A name being switched off must
  // therefore leave the live set before the save, as SetUpstreamBypass does, or it would be
  // written again.
  mergeLiveBypasses(copy);
  const std::string bytes = encodeConfig(copy);

  // The user folder's configuration is created on first save.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (std::string err = makePrivateDir(path.substr(0, slash)); !err.empty()) return err;
  }
  // Placed beside the target so that the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("open {}: {}", tmp, errnoText(errno));
  // The file holds the access token: owner only, even over a stale temporary file.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  // Taken at once, because close and unlink below may overwrite errno.
  int err = ok ? 0 : errno;
  // close can report a late write error. It counts only if nothing failed before, so the message
  // names the first cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fmt::format("write {}: {}", tmp, errnoText(err));
  }
  // The bytes are already synced, and rename swaps the name in one step, so a reader opening path
  // finds either the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fmt::format("rename {} {}: {}", tmp, path, errnoText(err));
  }
  setLoadErr(std::nullopt);
  return "";
}

// Half of a small window, levelling off at 4096: 4000 gives 2000, 8192 gives 4096, and 200000
// still gives 4096.
int64_t replyReserve(int64_t contextWindow) {
  return contextWindow >= 8192 ? 4096 : contextWindow / 2;
}

// A colon marks an IPv6 address, whose own colons would run into the port: "::1" and 5100 give
// "[::1]:5100".
std::string ListenAddr(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kevo
