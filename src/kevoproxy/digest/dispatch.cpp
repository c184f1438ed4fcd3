#include "kevoproxy/digest/dispatch.h"

#include <re2/re2.h>

#include <iterator>
#include <optional>

#include "kevoproxy/digest/build_test.h"
#include "kevoproxy/digest/git.h"
#include "kevoproxy/digest/lines.h"
#include "kevoproxy/digest/pattern.h"
#include "kevoproxy/digest/search_list.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::digest {
namespace {

// A control sequence (ESC [ params intermediates final) or an operating-system
// command (ESC ] ... ended by BEL or ESC \). Both begin with ESC.
constexpr std::string_view kAnsiEscape =
    "\x1b\\[[0-9;?]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(\x07|\x1b\\\\)";
// A run of adjacent escapes, removed with one search: coloured output puts them
// side by side ("ESC[35m ESC[K"), and each search has a fixed cost. Removing the
// run is removing its escapes one after the other, as each ends where the next begins.
const RE2 kAnsiRun("(?:" + std::string(kAnsiEscape) + ")+", byteOptions());

constexpr size_t kArrayCutAbove = 100;
constexpr size_t kArrayHead = 60;
constexpr size_t kArrayTail = 20;

// True when `digest` is `s` up to line endings: line-ending carriage returns and
// trailing line feeds, which buildNoise drops without changing anything shown.
bool sameUpToLineEndings(std::string_view digest, std::string_view s) {
  size_t pos = 0;
  size_t pendingFeeds = 0;
  bool first = true;
  bool same = true;
  forEachLine(s, [&](std::string_view line) {
    if (!same) return;
    if (!first) ++pendingFeeds;
    first = false;
    line = withoutLineEnd(line);
    if (line.empty()) return;
    if (digest.size() - pos < pendingFeeds + line.size()) {
      same = false;
      return;
    }
    for (; pendingFeeds > 0; --pendingFeeds)
      if (digest[pos++] != '\n') {
        same = false;
        return;
      }
    if (digest.compare(pos, line.size(), line) != 0) {
      same = false;
      return;
    }
    pos += line.size();
  });
  return same && pos == digest.size();
}

}  // namespace

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  size_t done = 0;  // s[..done) is settled
  size_t at = s.find('\x1b');
  if (at == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  while (at != std::string_view::npos) {
    re2::StringPiece m;
    if (kAnsiRun.Match(s, at, s.size(), RE2::ANCHOR_START, &m, 1)) {
      out.append(s.substr(done, at - done));
      done = at + m.size();
      at = s.find('\x1b', done);
    } else {
      at = s.find('\x1b', at + 1);
    }
  }
  out.append(s.substr(done));
  return out;
}

std::string neverWorse(std::string_view output, std::string digest) {
  const size_t o = output.size();
  const size_t d = digest.size();
  if (d == 0 || digest == output || o < d || o - d < kMinSavedBytes ||
      kRatioNum * o < kRatioDen * d)
    return std::string(output);
  return digest;
}

std::string keepLines(std::string_view text, const std::function<bool(std::string_view)>& keep) {
  std::string out;
  forEachLine(text, [&](std::string_view line) {
    line = trimSpace(shownPart(line));
    if (line.empty() || !keep(line)) return;
    if (!out.empty()) out += '\n';
    out.append(line);
  });
  return out;
}

std::string compactJSON(std::string_view text) {
  const std::string_view j = trimSpace(text);
  if (j.empty() || (j.front() != '{' && j.front() != '[') || j.find('\n') == std::string_view::npos)
    return std::string(text);
  std::optional<json::Value> v = json::parseFirst(j);
  if (!v) return std::string(text);
  if (v->isArray() && v->arr().size() > kArrayCutAbove) {
    json::Array& a = v->arr();
    const size_t n = a.size();
    json::Array cut;
    cut.reserve(kArrayHead + 1 + kArrayTail);
    std::move(a.begin(), a.begin() + kArrayHead, std::back_inserter(cut));
    cut.emplace_back("… +" + std::to_string(n - kArrayHead - kArrayTail) +
                     " more elements (omitted by KEVO)");
    std::move(a.end() - kArrayTail, a.end(), std::back_inserter(cut));
    a = std::move(cut);
  }
  return json::writeCompact(*v);
}

std::pair<std::string, std::string> commandFromKey(std::string_view key) {
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {std::string(key), {}};
  std::string tool(key.substr(0, nul));
  std::optional<json::Value> args = json::parse(key.substr(nul + 1));
  if (!args || !args->isObject()) return {std::move(tool), {}};
  for (std::string_view name : {"command", "cmd", "script"}) {
    const json::Value* m = args->find(name);
    if (m && m->isString()) return {std::move(tool), m->str()};
  }
  return {std::move(tool), {}};
}

std::string filterToolOutput(std::string_view tool, std::string_view command,
                             std::string_view output) {
  if (output.size() < kMinOutputBytes || output.find(kMarkerPrefix) != std::string_view::npos)
    return std::string(output);

  // The leading space lets " ls" match a command that starts with ls as well as
  // one that runs it after "&&" or ";".
  std::string c(1, ' ');
  c += lowerASCII(command);
  const std::string t = lowerASCII(tool);

  std::string (*digest)(std::string_view) = nullptr;
  if (c.find("git status") != std::string::npos) {
    digest = gitStatus;
  } else if (c.find("git log") != std::string::npos) {
    digest = gitLog;
  } else if (containsAny(c, {"git diff", "git show"})) {
    digest = gitDiff;
  } else if (c.find("pytest") != std::string::npos) {
    digest = pytestOut;
  } else if (containsAny(c, {"jest", "vitest"})) {
    digest = jestOut;
  } else if (isGoTestCommand(c)) {
    digest = goTestOut;
  } else if (containsAny(c, {"npm install", "npm ci", "npm i ", "npm update", "pnpm install",
                             "pnpm add", "yarn install", "yarn add", "bun install", "bun add"})) {
    digest = npmInstallOut;
  } else if (containsAny(c, {"docker build", "docker.exe build", "buildx build", "image build",
                             "podman build"})) {
    digest = dockerBuildOut;
  } else if (containsAny(c, {" grep", " rg", " ag ", "select-string"}) ||
             containsAny(t, {"grep", "search"})) {
    digest = searchOut;
  } else if (containsAny(c, {" ls", " dir", " tree", "get-childitem"}) ||
             containsAny(t, {"ls", "list_dir", "tree", "glob"})) {
    digest = listOut;
  } else if (command.empty()) {
    return std::string(output);  // an unknown tool: not even the colouring goes
  }

  // Most outputs carry no escapes: no copy for them.
  std::string stripped;
  std::string_view s = output;
  if (output.find('\x1b') != std::string_view::npos) s = stripped = stripANSI(output);
  if (digest) return neverWorse(output, digest(s));
  std::string d = buildNoise(s);
  // buildNoise shows what it changed; when it changed nothing the output may be JSON.
  if (sameUpToLineEndings(d, s)) d = compactJSON(s);
  return neverWorse(output, std::move(d));
}

}  // namespace kevo::digest
