// The folder index target with its inputs sealed: each input's header and
// checksums are made those a writer would have made before it is read, so
// that the records and the groups of names behind them are what is fuzzed.
#define QUOR_FUZZ_SEALED 1
#include "folder_index.cpp"
