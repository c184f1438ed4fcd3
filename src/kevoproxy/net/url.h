#pragma once
// Absolute http/https URLs as the outbound client takes them apart.
// Plain standard-library types: any layer may include this header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kevo::net {

struct Url {
  std::string scheme;  // "http" or "https" (lower case)
  std::string host;    // name or IP literal, IPv6 without brackets
  uint16_t port = 0;   // the explicit port, else 80 / 443
  std::string target;  // origin form: path ("/" when empty) plus "?query" when present
  // Decoded user information; hasPassword tells "user:" apart from "user".
  std::string user;
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;

  bool tls() const { return scheme == "https"; }
  // host[:port] for the Host header and CONNECT: IPv6 in brackets, the port
  // left out when it is the scheme's default.
  std::string authority() const;
  // host:port always (IPv6 in brackets); used in error texts, never holds a password.
  std::string hostPort() const;
};

// Parses an absolute http or https URL. Returns nothing for any other scheme,
// a missing host, a bad port or text that is not a URL.
std::optional<Url> parseUrl(std::string_view text);

// host:port with IPv6 literals in brackets.
std::string joinHostPort(std::string_view host, uint16_t port);

// True for "localhost", names ending in ".localhost", 127.0.0.0/8 and ::1
// (also IPv4-mapped loopback).
bool isLoopbackHost(std::string_view host);

}  // namespace kevo::net
