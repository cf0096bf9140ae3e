// Subcommands not written yet (temporary, removed as each lands).
#include "mvs5ctl/commands.h"

namespace ctl {
void AddSessionCommands(CLI::App&, const GlobalOptions&, int&) {}
void AddGroupCommands(CLI::App&, const GlobalOptions&, int&) {}
void AddUserCommands(CLI::App&, const GlobalOptions&, int&) {}
void AddTransferCommands(CLI::App&, const GlobalOptions&, int&) {}
void AddWatchCommand(CLI::App&, const GlobalOptions&, int&) {}
}  // namespace ctl
