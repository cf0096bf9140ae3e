/*
 * Maps the command codes a logged-in session may send to their handlers, each row with an
 * admin_only flag. DispatchTable returns a view of one static array, so the rows stay valid for
 * the whole run.
 */
#include "protocol/dispatch.h"

#include "commands/group_browsing.h"
#include "commands/group_management.h"
#include "commands/macro_editing.h"
#include "protocol/administration.h"
#include "protocol/change_notifications.h"

namespace {

// Commands 102 and 103 share SetUser. The flag is 1 for every administration command and for both
// group access commands.
const DispatchRow kRows[] = {
    {CommandListGroups, &ListGroups, 0},
    {CommandFetchGroup, &FetchGroup, 0},
    {CommandLockMacro, &LockMacro, 0},
    {CommandAddMacro, &AddMacro, 0},
    {CommandFetchChange, &FetchChange, 0},
    {CommandDeleteMacro, &DeleteMacro, 0},
    {CommandUpdateMacro, &UpdateMacro, 0},
    {CommandMoveMacro, &MoveMacro, 0},
    {CommandCreateGroup, &CreateGroup, 0},
    {CommandListUsers, &ListUsers, 1},
    {CommandAddUser, &SetUser, 1},
    {CommandUpdateUser, &SetUser, 1},
    {CommandDeleteUser, &DeleteUser, 1},
    {CommandKillSession, &KillSession, 1},
    {CommandRestartService, &RestartService, 1},
    {CommandReadGroupAccess, &ReadGroupAccess, 1},
    {CommandChangeGroupAccess, &ChangeGroupAccess, 1},
};

}  // namespace

std::span<const DispatchRow> DispatchTable() { return kRows; }
