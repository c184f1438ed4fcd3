/*
 * Keeps a history of the process counters as JSON lines and turns it into daily figures and a CSV
 * file. SavingsLoop's thread takes the samples, and sampleSavingsAt appends one unless the totals
 * stand where the last line left them. Reading goes the other way: savingsDays decodes the lines
 * and adds up the differences between neighbours, which the CSV export then prints. Writer and
 * readers share no lock and meet only in the file, so a line that does not decode is passed over.
 */
#include "kevoproxy/store/savings.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kevoproxy/config/paths.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/record.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::store {
namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Keeps the slash, so a file name can be appended directly: state/a.jsonl gives state/. A bare
// name gives an empty string, which leaves the joined path relative to the working directory.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(buf).str();
  return true;
}

// write may take only part of the data, so the loop drops what was taken and goes on. An
// interrupted call is retried; a return of 0 counts as failure, since retrying it could loop
// forever.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Logged once per run of failures: a read-only directory would otherwise add a
// line every 30 s.
std::atomic<bool> gWriteFailureLogged{false};

// A success rearms the message. exchange returns the old flag, which lets just the first failure
// of a run through.
void noteWrite(const std::string& path, bool ok) {
  if (ok) {
    gWriteFailureLogged = false;
  } else if (!gWriteFailureLogged.exchange(true)) {
    log::printf("savings: cannot write {}: {}", path, std::strerror(errno));
  }
}

// Uses the machine's time zone at reading time: the file holds only Unix seconds, so old samples
// can move to another day after a zone change.
std::string localDate(int64_t ts) {
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string savingsPath() {
  return fileLocations().savings();
}

std::string encodeSample(const SavingsSample& s) {
  std::string out = "{\"ts\":" + std::to_string(s.TS) + ",\"saved\":" + std::to_string(s.Saved) +
                    ",\"reqs\":" + std::to_string(s.Reqs);
  for (size_t f = 0; f < kTokenFormats; ++f)
    out.append(",\"")
        .append(kTokenFormatNames[f])
        .append("\":")
        .append(std::to_string(s.Tokens[f]));
  out.append(",\"cost_milli\":").append(std::to_string(s.CostMilli));
  out.push_back('}');
  return out;
}

// A missing or null member keeps its 0, so {} gives a sample of zeros. A member that is present
// but yields no integer rejects the whole line.
std::optional<SavingsSample> decodeSample(std::string_view line) {
  const auto v = json::parse(trim(line));
  if (!v || !v->isObject()) return std::nullopt;
  SavingsSample s;
  const auto integer = [&](const char* key, int64_t& into) {
    const json::Value* f = json::field(*v, key);
    if (!f || f->isNull()) return true;
    const auto n = f->asInt();
    if (!n) return false;
    into = *n;
    return true;
  };
  if (!integer("ts", s.TS) || !integer("saved", s.Saved) || !integer("reqs", s.Reqs))
    return std::nullopt;
  for (size_t f = 0; f < kTokenFormats; ++f)
    if (!integer(kTokenFormatNames[f], s.Tokens[f])) return std::nullopt;
  if (!integer("cost_milli", s.CostMilli)) return std::nullopt;
  return s;
}

void sampleSavings() {
  SavingsSample s;
  s.TS = static_cast<int64_t>(std::time(nullptr));
  s.Saved = counters().saved_est_tokens.load();
  s.Reqs = counters().requests.load();
  for (size_t f = 0; f < kTokenFormats; ++f) {
    const TokenCounters& t = counters().tokens[f];
    s.Tokens[f] = t.input.load() + t.output.load();
  }
  // Rounded to whole thousandths: 1.2346 is stored as 1235.
  s.CostMilli = static_cast<int64_t>(std::llround(counters().estimated_cost_saved.load() * 1000));
  sampleSavingsAt(savingsPath(), s);
}

void sampleSavingsAt(const std::string& path, const SavingsSample& s) {
  std::string line = encodeSample(s) + "\n";
  std::string data;
  if (readWhole(path, data)) {
    struct stat st;
    // Exactly 1048576 bytes still grows; one byte more restarts the file. The restart skips the
    // comparison with the last line, because the emptied file needs this sample as its baseline.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kSavingsCap) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && writeAll(fd, line);
      if (fd >= 0) ::close(fd);
      noteWrite(path, ok);
      return;
    }
    // Without the trim, rfind would stop at the file's final line feed and the last line would
    // look empty.
    const std::string_view body = trim(data);
    const size_t nl = body.rfind('\n');
    const auto last = decodeSample(nl == std::string_view::npos ? body : body.substr(nl + 1));
    // TS is left out of the comparison, so an idle process adds no lines.
    if (last && last->Saved == s.Saved && last->Reqs == s.Reqs && last->Tokens == s.Tokens &&
        last->CostMilli == s.CostMilli)
      return;
    // A cut or damaged last line has no line feed: the new sample starts its own line.
    if (!data.empty() && data.back() != '\n') line.insert(line.begin(), '\n');
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && writeAll(fd, line);
  if (fd >= 0) ::close(fd);
  noteWrite(path, ok);
}

std::optional<std::vector<SavingsDay>> savingsDays(std::string_view data) {
  std::map<std::string, SavingsDay> days;
  std::optional<SavingsSample> prev;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (trim(line).empty()) continue;
    const auto s = decodeSample(line);
    if (!s) continue;
    // Each difference goes to the day of the later sample, and the first sample only sets the
    // baseline. Saved totals of 100, 250, 40, 90 add 150, then nothing at the fall to 40, then 50:
    // 200 in all.
    if (prev && s->Saved >= prev->Saved) {
      const std::string date = localDate(s->TS);
      SavingsDay& d = days.try_emplace(date, SavingsDay{date, 0, 0}).first->second;
      d.SavedTok += s->Saved - prev->Saved;
      // Checked apart from Saved, which can stay level, say at 0, across a restart while the
      // request count falls.
      if (s->Reqs >= prev->Reqs) d.Reqs += s->Reqs - prev->Reqs;
      for (size_t f = 0; f < kTokenFormats; ++f)
        if (s->Tokens[f] >= prev->Tokens[f]) d.Tokens[f] += s->Tokens[f] - prev->Tokens[f];
      d.CostMilli += s->CostMilli - prev->CostMilli;
    }
    // Also done after a fall, so that counting resumes from the new process's totals.
    prev = s;
  }
  std::vector<SavingsDay> out;
  out.reserve(days.size());
  // The map's keys are YYYY-MM-DD, whose text order is calendar order, so the days come out
  // ascending.
  for (auto& [date, d] : days) out.push_back(std::move(d));
  return out;
}

std::optional<std::vector<SavingsDay>> savingsDaysAt(const std::string& path) {
  std::string data;
  if (!readWhole(path, data)) return std::nullopt;
  return savingsDays(data);
}

std::optional<std::vector<SavingsDay>> GetSavings() {
  return savingsDaysAt(savingsPath());
}

// A double quote inside is doubled and the whole field wrapped, so a"b becomes "a""b".
std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::pair<std::string, std::string> exportSavingsCSVAt(const std::string& samplesPath) {
  const std::string path = dirOf(samplesPath) + "savings.csv";
  std::string out = "date,saved_tokens,requests";
  for (const char* name : kTokenFormatNames) out.append(",").append(name).append("_tokens");
  out.append(",cost_saved\n");
  // An unreadable history is no error here: the file then holds just the heading line.
  if (const auto days = savingsDaysAt(samplesPath)) {
    for (const auto& d : *days) {
      out += csvField(d.Date) + "," + std::to_string(d.SavedTok) + "," + std::to_string(d.Reqs);
      for (int64_t n : d.Tokens) out.append(",").append(std::to_string(n));
      out.append(fmt::format(",{:.3f}\n", static_cast<double>(d.CostMilli) / 1000));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {"", "open " + path + ": " + std::strerror(errno)};
  std::string err;
  if (!writeAll(fd, out)) err = "write " + path + ": " + std::strerror(errno);
  // close can report a write error that came late, so it is checked too, but it does not replace
  // an earlier message.
  if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + std::strerror(errno);
  if (!err.empty()) return {"", err};
  // The page shows the full path.
  if (!path.empty() && path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) return {std::string(cwd) + "/" + path, ""};
  }
  return {path, ""};
}

std::pair<std::string, std::string> ExportSavingsCSV() {
  return exportSavingsCSVAt(savingsPath());
}

// Shared by the SavingsLoop and its thread, whose lambda holds its own reference. mu guards
// stopping.
struct SavingsLoop::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};

SavingsLoop::SavingsLoop(int intervalSeconds) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([st = state_, intervalSeconds] {
    std::unique_lock lk(st->mu);
    while (!st->stopping) {
      // Sampling does file work, so it runs unlocked and stop() can set the flag meanwhile.
      lk.unlock();
      sampleSavings();
      lk.lock();
      // The predicate is tested before sleeping, so a stop() that came during the sample is
      // noticed at once instead of after a full interval.
      st->cv.wait_for(lk, std::chrono::seconds(intervalSeconds), [&] { return st->stopping; });
    }
    lk.unlock();
    sampleSavings();  // the run's final totals
  });
}

SavingsLoop::~SavingsLoop() {
  stop();
}

void SavingsLoop::stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // join throws on a thread already joined, and a thread cannot join itself; the two tests cover a
  // repeated stop() and one called from the loop's own thread.
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
    state_->thread.join();
}

}  // namespace kevo::store
