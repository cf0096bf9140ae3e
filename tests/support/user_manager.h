// The private systemd user manager that tests/service/user-manager.sh starts for each test case:
// the server's unit as that manager shows it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

// The server's unit name, escaped as systemd escapes it.
constexpr char kServiceUnit[] = "Morvane\\x20Server\\x20v5\\x20service.service";

// True when the test runs under the script's private manager; service tests must never touch the
// machine's own.
bool UnderPrivateManager();

// Runs a shell command line; its standard output.
std::string Shell(const std::string& command);

// A property of the unit, without the final line break.
std::string UnitProperty(const std::string& property);

// Waits until the unit's property has `value`, running `pause` between looks (a sleep of 20 ms
// when null); false after `limit`.
bool WaitForProperty(const std::string& property, const std::string& value,
                     std::chrono::milliseconds limit = std::chrono::seconds(10),
                     const std::function<void()>& pause = nullptr);

}  // namespace testing_support
