// What the console relay and the process that started it say to each other
// over the relay's Unix socket: fixed records in the host's byte order, both
// ends on one machine.
//
//   relay -> starter: started (the program's pid as the relay sees it, with a
//                     pidfd of the program beside it, SCM_RIGHTS: the starter
//                     takes the program from the pidfd alone, and only when it
//                     is the relay's child), failed (the errno of its start),
//                     then, for a started program, ended (its wait status,
//                     exactly as waitpid gave it);
//   starter -> relay: taken (first: the starter has checked the pidfd, whose
//                     process must not be reaped before, since only a
//                     process not yet reaped tells its parent), hold (the
//                     program's life is tied to the starter's: when
//                     the connection closes without an ended record, the
//                     relay kills the program).
//
// The relay's command line: [--tied] SOCKET TITLE DIRECTORY PROGRAM
// [ARGUMENT...], where an empty TITLE sets no title and an empty DIRECTORY
// keeps the terminal's; PROGRAM and the ARGUMENTs are the program's argument
// vector as they are (PROGRAM also its argument zero), never split again. With
// --tied the program is held from its start, before any hold record (for a
// launcher whose children must die with it from their start): it also dies
// with the relay.
// Two options, before SOCKET, take their values from files that the relay
// reads and removes, entries each ended by a NUL, for a window whose command
// line is read by a multiplexer on the way: --environment FILE, the program's
// environment, each entry NAME=VALUE, or a NAME alone for a variable taken
// from the relay's own environment (the window's terminal variables); and
// --arguments FILE, last, instead of SOCKET and what follows it.
#pragma once

#include <cstdint>

namespace quor::console::relay {

enum : uint32_t { started = 1, failed = 2, ended = 3, hold = 4, taken = 5 };

struct record {
    uint32_t kind;
    int32_t value;
};

constexpr char program_name[] = "quor-relay";
constexpr char tied_option[] = "--tied";
constexpr char environment_option[] = "--environment";
constexpr char arguments_option[] = "--arguments";

}  // namespace quor::console::relay
