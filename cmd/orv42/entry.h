// The program's start: word-list checks, options, run settings, and the hand-over to one face.
#pragma once

namespace orv42::entry {

// Runs the program with the process arguments and returns the exit status (many paths end the
// process themselves: fatal lines exit 1, option errors exit 2).
int Main(int argc, char** argv);

}  // namespace orv42::entry
