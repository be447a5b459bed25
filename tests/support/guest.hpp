#pragma once
// The sandbox's Linux guest (scripts/sandbox-hypervisor guest): commands run in it through its real QEMU
// guest agent (guest-exec), and the things a guest does to its domain, each started from inside the guest.

#include <chrono>
#include <string>

#include "support/shell.hpp"

namespace corvane::testing {

inline constexpr const char* kGuestDomain = "corvane-sbx-guest";

// Runs `command` with the guest's /bin/sh and waits for it: its exit status (-1 when a signal ended it)
// and its standard output and error together. Throws when the agent does not take the command or the
// command outlives `timeout`.
CommandOutput GuestRun(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60));

// The domain's state with its reason, as `virsh domstate --reason` prints it: "running (booted)",
// "paused (I/O error)", "paused (watchdog)"...
std::string GuestState();

// Each starts its deed in the guest a second after the agent has answered, and returns then: the deed
// stops or restarts the guest, and with it the agent.
// Writes zeros to the data disk with O_DIRECT until the host's file system under the disk's image is
// full: the domain pauses on an I/O error, reason ENOSPC.
void GuestFillDataDisk();
// Opens /dev/watchdog with a timeout of 2 s and never feeds it: the watchdog fires and pauses the domain.
void GuestArmWatchdog();
// reboot -f: the guest restarts at once, in the same domain.
void GuestReboot();
// Logs root in at a terminal of the guest's own (telnetd and busybox login over its loopback), which the
// guest records as a user logged in until GuestLogOut; returns once the login has started.
void GuestLogIn();
void GuestLogOut();

// Stops the guest agent with SIGSTOP: its port stays open and it answers nothing until the guest restarts.
void GuestStopAgent();

// The guest running with its agent answering; a guest that already does is left as it is.
void GuestUp();
// The guest started afresh whatever its state, with an empty data disk: after any of the deeds above.
void GuestRecover();

}  // namespace corvane::testing
