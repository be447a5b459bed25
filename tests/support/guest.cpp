/*
 * Drives a test guest from the host: commands go through virsh to the guest agent as JSON, and the
 * sandbox script brings the guest up or restarts it. There are two ways to run something inside.
 * One polls the agent until the command has exited and returns its output; the other only starts
 * it, for actions after which the agent may no longer answer. Failures of virsh or of the script
 * are thrown with their output.
 */
#include "support/guest.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/poll.hpp"

namespace corvane::testing {
namespace {

using boost::property_tree::ptree;

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(c));
      json += escaped.data();
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string Base64Decoded(const std::string& text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) break;  // the padding
    // "TWE=" gives 19, 22 and 4. After two characters 12 bits are held, and the upper 8 are 77,
    // 'M'; the third makes 10 bits, whose upper 8 are 97, 'a'; '=' ends the loop. Older bits that
    // shift out at the top have been written already.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

// The "return" member of the agent's answer to `request`, through libvirt as `virsh` passes it.
ptree AgentCommand(const std::string& request) {
  // The request is quoted for the host's shell here, on top of the JSON escaping its command
  // already has. Standard error is merged in so that the exception can say why virsh failed.
  const CommandOutput answer = RunCommand(std::string("virsh -q -c qemu:///system qemu-agent-command ") + kGuestDomain +
                                          " " + ShellQuoted(request) + " --timeout 30 2>&1");
  if (answer.status != 0) throw std::runtime_error("the guest agent did not take " + request + ": " + answer.out);
  ptree tree;
  std::istringstream json(answer.out);
  boost::property_tree::read_json(json, tree);
  return tree.get_child("return");
}

// Starts `command` with the guest's shell; the guest's process id.
long GuestExec(const std::string& command, bool capture_output) {
  return AgentCommand(R"({"execute":"guest-exec","arguments":{"path":"/bin/sh","arg":["-c",)" + JsonString(command) +
                      R"(],"capture-output":)" + (capture_output ? "true" : "false") + "}}")
      .get<long>("pid");
}

// The agent answers guest-exec once the process has started: the second's wait lets the answer reach the
// host before the deed stops the guest.
void GuestDeed(const std::string& command) { GuestExec("sleep 1; exec " + command, false); }

void SandboxHypervisor(const std::string& command) {
  const CommandOutput run = RunCommand("bash " CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor " + command + " 2>&1");
  if (run.status != 0) throw std::runtime_error("sandbox-hypervisor " + command + " failed: " + run.out);
}

}  // namespace

CommandOutput GuestRun(const std::string& command, std::chrono::seconds timeout) {
  // The redirection stands on a line of its own before the command, so it holds for everything the
  // command runs and out carries both streams in order.
  const long pid = GuestExec("exec 2>&1\n" + command, true);
  const std::string request = R"({"execute":"guest-exec-status","arguments":{"pid":)" + std::to_string(pid) + "}}";
  ptree status;
  // The predicate keeps the agent's latest answer in status, so after the wait it is the one that
  // reports the exit and carries the output.
  if (!Eventually([&] { return (status = AgentCommand(request)).get<bool>("exited"); }, timeout,
                  std::chrono::milliseconds(50))) {
    throw std::runtime_error("still running in the guest after " + std::to_string(timeout.count()) + " s: " + command);
  }
  CommandOutput result;
  // The agent leaves out exitcode when a signal ended the process, which gives -1, and out-data
  // when nothing was printed.
  result.status = status.get<int>("exitcode", -1);
  result.out = Base64Decoded(status.get<std::string>("out-data", ""));
  return result;
}

std::string GuestState() {
  std::string state = Output(std::string("virsh -q -c qemu:///system domstate --reason ") + kGuestDomain);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return state;
}

// No count is given, so dd goes on until a write fails; direct writes bypass the guest's page
// cache and reach the disk at once.
void GuestFillDataDisk() { GuestDeed("dd if=/dev/zero of=/data/fill bs=64k oflag=direct"); }

// The timer runs out after 2 s but is reset only every 3600 s, so it expires.
void GuestArmWatchdog() { GuestDeed("watchdog -F -T 2 -t 3600 /dev/watchdog"); }

void GuestReboot() { GuestDeed("reboot -f"); }

// The first sleep gives telnetd time to listen, echo types the user name, and the long sleep keeps
// telnet's input open so that the session lasts. The final & lets the starting shell return.
void GuestLogIn() {
  GuestExec(
      "telnetd -p 2323 -b 127.0.0.1 -l /bin/login; (sleep 1; echo root; sleep 3600) | telnet 127.0.0.1 2323 "
      ">/dev/null 2>&1 &",
      false);
}

// The terminal's connection closes, and telnetd ends the login with it.
void GuestLogOut() { GuestRun("killall telnet"); }

// A stopped agent still exists but answers nothing, so no later command can get through to the
// guest until it is continued or restarted.
void GuestStopAgent() { GuestDeed("kill -STOP $(pidof qemu-ga)"); }

void GuestUp() { SandboxHypervisor("guest"); }

void GuestRecover() { SandboxHypervisor("guest-restart"); }

}  // namespace corvane::testing
