#include "kevoproxy/util/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kevo::log {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

std::shared_ptr<spdlog::logger> makeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto l = std::make_shared<spdlog::logger>("kevo", sinks.begin(), sinks.end());
  l->set_pattern(kPattern);
  l->set_level(spdlog::level::info);
  // Every line reaches the file at once: the log is read while the proxy runs
  // and must survive a crash.
  l->flush_on(spdlog::level::info);
  return l;
}

std::shared_ptr<spdlog::logger> stderrLogger() {
  return makeLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
}

// Replaced as a whole by init; readers take their own reference per line.
std::atomic<std::shared_ptr<spdlog::logger>>& current() {
  static std::atomic<std::shared_ptr<spdlog::logger>> logger{stderrLogger()};
  return logger;
}

}  // namespace

void init(const std::string& filePath, bool toStderr) {
  std::vector<spdlog::sink_ptr> sinks;
  std::string failure;
  if (!filePath.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(filePath, false));
    } catch (const spdlog::spdlog_ex& e) {
      failure = e.what();
    }
  }
  // Without a usable sink the lines still go somewhere.
  if (toStderr || sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  current().store(makeLogger(std::move(sinks)));
  if (!failure.empty()) line(fmt::format("log file {}: {}", filePath, failure));
}

void line(std::string_view text) {
  const auto l = current().load();
  try {
    l->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // A failing sink must never take a request down with it.
  }
}

}  // namespace kevo::log
