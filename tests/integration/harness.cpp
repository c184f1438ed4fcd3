/*
 * Drives the proxy from outside: starts a copy of the program in a temporary directory, talks to
 * it over blocking loopback sockets and hands back parsed replies. One-shot requests go through
 * call, which opens a Client, sends the bytes Request::raw puts together and parses one reply. A
 * Client keeps bytes received beyond what a read wanted in pending_, and later reads take those
 * first, so they must follow the order of the replies. A failed connect throws, while later socket
 * failures show up as ok being false or as an empty or shortened string.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kevoproxy/json/parse.h"

namespace kevo::itest {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::map<std::string, int64_t> Mock::stats() {
  auto r = call(port(), {.target = "/_mock/stats"});
  std::map<std::string, int64_t> out;
  auto v = json::parse(r.body);
  // An unusable reply gives an empty map, so waitOpen reads connections_open as 0, compares -1 and
  // keeps trying for any n from 0 up.
  if (!v || !v->isObject()) return out;
  for (const auto& [k, val] : v->obj()) out[k] = std::stoll(val.numberText());
  return out;
}

bool Mock::waitOpen(int64_t n, std::chrono::milliseconds deadline) {
  // The stats request itself holds one connection open while it is served; the
  // pause lets the mock see the previous one closed.
  return waitFor([&] { return stats()["connections_open"] - 1 == n; }, deadline, 20ms);
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

Client::Client(uint16_t port, std::chrono::milliseconds recvLimit) : fd_(connectLoopback(port)) {
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // limit of 0 would mean no timeout at all.
  tv.tv_sec = recvLimit.count() / 1000;
  tv.tv_usec = (recvLimit.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view raw) {
  while (!raw.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    raw.remove_prefix(static_cast<size_t>(n));
  }
}

Reply Client::read(bool headRequest) {
  Reply out;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  // A reply to HEAD may announce a Content-Length without sending a body; unless told to skip it,
  // the parser would wait for bytes that never come.
  p.skip(headRequest);
  char buf[65536];
  for (;;) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) return out;
      if (p.is_done()) break;
      // The parser can stop after the header with body bytes still unread in pending_. They are
      // offered again before recv, which could otherwise block for data already here; used > 0
      // prevents spinning without progress.
      if (used > 0 && !pending_.empty()) continue;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // Without a length or chunking the body ends where the stream does. Only an orderly close
      // counts, not a timeout, and put_eof reports an error when a declared body was cut short.
      if (n == 0 && p.is_header_done()) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec) break;
      }
      return out;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  for (const auto& f : m)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = m.body();
  out.ok = true;
  return out;
}

Reply Client::readHeader() {
  Reply out;
  char buf[65536];
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    pending_.append(buf, static_cast<size_t>(n));
  }
  // The four bytes of the blank line belong to the header: for a bare HTTP/1.1 200 OK the marker
  // is found at 15 and 19 bytes are taken. What follows stays in pending_.
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  http::response_parser<http::empty_body> p;
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (!p.is_header_done()) return out;
  out.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get())
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.ok = true;
  return out;
}

std::string Client::readSome() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Client::readToClose() {
  std::string out = std::exchange(pending_, {});
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool Client::closedWithin(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    // Recomputed on each pass, so a peer that keeps sending data, which is discarded here, cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

std::string Request::raw() const {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: proxy.test\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Reply call(uint16_t port, const Request& r) {
  Client c(port);
  c.send(r.raw());
  return c.read(r.method == "HEAD");
}

bool listening(uint16_t port) {
  try {
    Client c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Program::Program(std::string_view name) {
  dir_ = std::filesystem::temp_directory_path() /
         ("kevo-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir_);
  std::filesystem::copy_file(KEVO_PROXY_BIN, dir_ / "kevo-proxy");
  port_ = freePort();
}

Program::~Program() {
  // The child goes first because it runs from this directory and writes its log there; the
  // error_code overload keeps a failed removal from throwing out of the destructor.
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Program::start(const std::string& configJson, const std::vector<std::string>& args) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child reads it.
  std::ofstream(dir_ / "config.json") << configJson;
  std::vector<std::string> argv{(dir_ / "kevo-proxy").string(), "--headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(std::move(argv), dir_.string(), false);
  return waitFor([&] { return listening(port_); });
}

std::pair<std::string, Reply> Program::echoed(const std::string& body,
                                              const std::string& target) const {
  Reply r = call(port_, {.method = "POST",
                         .target = target,
                         .headers = {{"X-Mock-Echo", "1"}, {"Content-Type", "application/json"}},
                         .body = body});
  auto echo = json::parse(r.body);
  if (!echo || !echo->isObject() || !echo->find("body")) return {"<no echo>", r};
  return {echo->find("body")->str(), r};
}

std::string Program::log() const {
  return readFile(dir_ / "kevo-proxy-gui.log");
}

std::string Program::logWith(std::string_view line) const {
  std::string text;
  // Each try stores what it read, so text holds the latest log even when the wait runs out.
  waitFor([&] { return (text = log()).find(line) != std::string::npos; });
  return text;
}

}  // namespace kevo::itest
