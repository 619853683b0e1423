// The parameter string against the platform's splitting: for any list of
// arguments, split_command_line(build_command_line(args)) gives back exactly
// args, also after a quoted target in front as the direct creation writes it.
// The string never needs more than the room build_command_line reserves.
//
// Input: UTF-16 units (little-endian pairs); each unit 0 separates two
// arguments, so that every other unit value can appear in an argument.
#include <cstring>

#include "fuzz_input.h"
#include "kernel/kernel_internal.h"
#include "vantle.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::u16string> args;
    if (size >= 2)
        args = fuzz::split(fuzz::units(fuzz::bytes(data, size)), u'\0');

    std::vector<WCHAR *> wargv;
    size_t reserved = 1;
    for (const auto &a : args) {
        auto *w = static_cast<WCHAR *>(malloc((a.size() + 1) * sizeof(WCHAR)));
        memcpy(w, a.c_str(), (a.size() + 1) * sizeof(WCHAR));
        wargv.push_back(w);
        reserved += 2 * a.size() + 3;
    }
    wargv.push_back(nullptr);

    LPWSTR params = build_command_line(wargv.data());
    FUZZ_CHECK(params);
    std::u16string_view line(params);
    FUZZ_CHECK(line.size() < reserved);
    FUZZ_CHECK(kernel::split_command_line(line) == args);

    // As the direct creation passes it: "target" params.
    std::u16string command = u"\"Z:\\a b\\prog.exe\" " + std::u16string(line);
    std::vector<std::u16string> split = kernel::split_command_line(command);
    FUZZ_CHECK(!split.empty() && split[0] == u"Z:\\a b\\prog.exe");
    FUZZ_CHECK(std::vector<std::u16string>(split.begin() + 1, split.end()) == args);

    free(params);
    for (WCHAR *w : wargv)
        free(w);
    return 0;
}
