// The service host: runs the server when the service manager started the process.
#pragma once

// When the service manager started this process, runs the service (ServiceMain) and returns
// true once it has stopped, with the process's exit status in `exit_code`: RunServer's result,
// 0 after an orderly stop. Returns false at once otherwise.
bool StartServiceCtrlDispatcher(int& exit_code);

// Control codes the manager sends; a stop request and a shut-down arrive as SIGTERM.
constexpr unsigned kServiceControlStop = 1;
constexpr unsigned kServiceControlInterrogate = 4;
constexpr unsigned kServiceControlShutdown = 5;

// A stop or shut-down reports the service stopping and sets the stop flag, without waiting for
// the server; returns 0, or 120 for a control it does not take.
unsigned ServiceCtrlHandler(unsigned control);
