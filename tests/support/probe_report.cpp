// Placeholder: the report reader is written with the probe.
#include "probe.h"

namespace quor::test {
std::optional<probe_report> read_probe_report(const std::string &) { return std::nullopt; }
std::string descriptor_id(int) { return ""; }
}  // namespace quor::test
