/*
 * Reads the unit's state from the private systemd user manager through shell commands: Shell
 * captures standard output, UnitProperty asks systemctl for one property of kServiceUnit, and
 * WaitForProperty polls that until it matches.
 */
#include "support/user_manager.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace testing_support {

bool UnderPrivateManager() {
  const char* scope = std::getenv("MVS5_SERVICE_SCOPE");
  return std::getenv("MVS5_TEST_MANAGER_LOG") != nullptr && scope != nullptr &&
         std::string(scope) == "user";
}

std::string Shell(const std::string& command) {
  std::string out;
  // When popen fails the result is an empty string.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::string UnitProperty(const std::string& property) {
  std::string value =
      Shell("systemctl --user show --value -p " + property + " '" + kServiceUnit + "'");
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool WaitForProperty(const std::string& property, const std::string& value,
                     std::chrono::milliseconds limit, const std::function<void()>& pause) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A zero limit returns false without a single look.
  while (std::chrono::steady_clock::now() < end) {
    if (UnitProperty(property) == value) return true;
    if (pause) {
      pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace testing_support
