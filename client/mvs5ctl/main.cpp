// mvs5ctl: the administrator's command line for MVServer5.
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "mvs5ctl/commands.h"

// The second argument is the name shown in usage lines. The exit codes the description lists are
// what main returns: ctl::ExitOk, ctl::ExitUsage for a parse error, or whatever the chosen
// subcommand's callback stored.
int main(int argc, char** argv) {
  CLI::App app{"mvs5ctl: manage a Morvane Server 5 macro server from the command line.\n"
               "The password comes from a prompt, from MVS5_PASSWORD or from --password-file.\n"
               "Exit codes: 0 success, 1 refused by the server (or a data file fault),\n"
               "2 usage, 3 connection or protocol failure.",
               "mvs5ctl"};
  // Each add_option binds a field of this struct, and CLI11 fills it during parse before any
  // subcommand callback reads it. capture_default_str shows the field's initial value in --help.
  ctl::GlobalOptions options;
  app.add_option("--host", options.host, "Server host name or address (IPv4 or IPv6)")
      ->capture_default_str();
  app.add_option("--port", options.port, "Server TCP port")->capture_default_str();
  app.add_option("--user", options.user, "Account to log in with")->capture_default_str();
  app.add_option("--password-file", options.password_file,
                 "Read the password from the first line of this file");
  app.add_option("--timeout", options.timeout_seconds, "Seconds to wait for each reply")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", options.json, "Print JSON instead of tables");
  app.set_version_flag("--version", "mvs5ctl " MVS5_VERSION);
  // The global options are accepted after the subcommand too.
  app.fallthrough();
  // Exactly one subcommand must be given. Giving none, or two, is a parse error that ends with the
  // usage code.
  app.require_subcommand(1);

  // Every Add*Commands call captures this by reference. The chosen subcommand's callback stores
  // its result here while app.parse runs, and main returns it afterwards.
  int exit_code = ctl::ExitOk;
  ctl::AddSessionCommands(app, options, exit_code);
  ctl::AddGroupCommands(app, options, exit_code);
  ctl::AddUserCommands(app, options, exit_code);
  ctl::AddTransferCommands(app, options, exit_code);
  ctl::AddWatchCommand(app, options, exit_code);
  ctl::AddDatafileCommands(app, options, exit_code);

  // Every subcommand's help names the options that every subcommand takes.
  const std::function<void(CLI::App&)> add_footer = [&](CLI::App& parent) {
    // The always-true filter returns every direct subcommand. The recursive call walks nested
    // subcommands too, which is why add_footer is a std::function: the lambda needs a name to call
    // itself.
    for (CLI::App* sub : parent.get_subcommands([](CLI::App*) { return true; })) {
      const std::string own = sub->get_footer();
      sub->footer((own.empty() ? "" : own + "\n\n") +
                  "Options of every subcommand, before or after it: --host HOST, --port PORT,\n"
                  "--user NAME, --password-file FILE, --timeout SECONDS, --json (mvs5ctl --help).");
      add_footer(*sub);
    }
  };
  add_footer(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the error, the help text or the version. It returns 0 for --help and
    // --version, which count as success; any real usage error maps to ExitUsage.
    return app.exit(e) == 0 ? ctl::ExitOk : ctl::ExitUsage;
  }
  return exit_code;
}
