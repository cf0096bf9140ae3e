// Subcommands not written yet (temporary, removed as each lands).
#include "mvs5ctl/commands.h"

namespace ctl {
void AddDatafileCommands(CLI::App&, const GlobalOptions&, int&) {}
}  // namespace ctl
