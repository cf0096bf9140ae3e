// The control panel's own texts: its string table and the other fixed texts of the dialog.
#pragma once

namespace texts {

constexpr char kCannotOpenManager[] = "Cannot open Service Control Manager.";        // 102
constexpr char kNotInstalled[] = "Service is not installed.";                        // 103
constexpr char kCannotStart[] = "Cannot start service.";                             // 104
constexpr char kIntermediateState[] =
    "Service is in the intermediate state. Please wait some time and try again.";    // 105
constexpr char kCannotWriteIni[] = "Cannot write to server ini file.";               // 106
constexpr char kDiscardChanges[] =
    "You have made some changes to the server configuration file. Closing this program will "
    "discard them. Are you sure want to quit?";                                      // 107
constexpr char kResetAdmin[] =
    "This will reset the Morvane Server administrator account to Admin/OwnerCode. Are you sure "
    "want to continue?";                                                             // 108
// The panel waits this long for a stop, then gives up and tells why.
constexpr char kDidNotStop[] =
    "The service did not stop within 60 seconds. Please wait some time and try again.";  // 109

constexpr char kNoServer[] = "Morvane Server 5 executable was not found!";
constexpr char kErrorCaption[] = "Error";
constexpr char kCaption[] = "Morvane Server 5 Control Panel";
// Not a text to show: the four status words, separated by '|'.
constexpr char kStatusWords[] = "Not installed|Installed|stopped|running";
constexpr char kRestartHint[] = "You have to restart Morvane Server 5 service to apply changes.";

}  // namespace texts
