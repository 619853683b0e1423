// The launcher's entry: the one launch request of the process, the launcher's
// debug channel, and the program flow from the command line to the end of the
// process (parse, then launch; the process always ends inside launch or in one
// of the fatal exits).
#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFINE_DEBUG_CHANNEL(vantle);

// Zero-filled before wmain runs; parse_command_line sets the defaults.
struct launch_request opts;

int wmain(int argc, WCHAR *argv[])
{
    parse_command_line(argc, argv);
    launch();
}
