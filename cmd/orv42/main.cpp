// orv42: deterministic mnemonics and identities from a master secret, on the command line or as a
// web service.
#include "cmd/orv42/entry.h"

int main(int argc, char** argv) { return orv42::entry::Main(argc, argv); }
