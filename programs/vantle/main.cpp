// The launcher's entry: the launcher's debug channel, and the program flow
// from the command line to the end of the process: parse, launch, and end
// with the launch's status, or with the text and status of the failure.
#include "quor/debug.h"
#include "vantle.h"

QUOR_DEFINE_DEBUG_CHANNEL(vantle);

int wmain(int argc, WCHAR *argv[])
{
    struct launch_request request;
    struct launch_error error;
    struct launch_blocks blocks = {};
    DWORD status;

    // The process ends here rather than by a return: the request and the
    // blocks, on this frame, stay reachable to the end with all they point
    // to, so that a leak checker finds nothing lost.
    if (!parse_command_line(argc, argv, &request, &error) || !launch(&request, &blocks, &status, &error))
        end_with(&request.texts, &error);
    ExitProcess(status);
}
