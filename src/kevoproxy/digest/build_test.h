#pragma once
// Digests of test runs, package installs, container builds and build logs.

#include <string>
#include <string_view>

namespace kevo::digest {

std::string pytestOut(std::string_view text);
std::string jestOut(std::string_view text);
std::string goTestOut(std::string_view text);
std::string npmInstallOut(std::string_view text);
std::string dockerBuildOut(std::string_view text);

// A build log without progress and chatter; the indented detail lines that follow
// an error line survive even when they look like chatter.
std::string buildNoise(std::string_view text);

// True when a lower-cased command runs "go test".
bool isGoTestCommand(std::string_view command);

}  // namespace kevo::digest
