#pragma once
// Exit statuses that the launcher's paths share. The launch commands turn
// their child's wait status into the launcher's own with exit_status_of_wait.
namespace vemo::launcher::cli {

inline constexpr int kExitLaunchError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServiceMissing = 70;
inline constexpr int kExitHandoffFailed = 126;

// The exit code of a child that exited; 1 for one that a signal ended.
int exit_status_of_wait(int wait_status);

}  // namespace vemo::launcher::cli
