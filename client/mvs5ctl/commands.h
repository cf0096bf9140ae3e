// mvs5ctl's subcommands. Each Add* function registers its subcommands on the program's CLI11 app;
// a subcommand's callback does its work and stores the program's exit code in `exit_code`.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace ctl {

// Exit codes.
constexpr int ExitOk = 0;
constexpr int ExitRefused = 1;     // the server refused (status and text on stderr), or a data
                                   // file check found a fault
constexpr int ExitUsage = 2;       // bad command line
constexpr int ExitConnection = 3;  // connection or protocol failure, or a file that cannot be read

// Options every subcommand takes.
struct GlobalOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 25552;
  std::string user = "Admin";
  std::string password_file;
  int timeout_seconds = 10;
  bool json = false;
};

void AddSessionCommands(CLI::App& app, const GlobalOptions& options, int& exit_code);
void AddGroupCommands(CLI::App& app, const GlobalOptions& options, int& exit_code);
void AddUserCommands(CLI::App& app, const GlobalOptions& options, int& exit_code);
void AddTransferCommands(CLI::App& app, const GlobalOptions& options, int& exit_code);
void AddWatchCommand(CLI::App& app, const GlobalOptions& options, int& exit_code);
// `datafile check` and `datafile dump`: offline, no server needed.
void AddDatafileCommands(CLI::App& app, const GlobalOptions& options, int& exit_code);

}  // namespace ctl
