// zarn-export's forwarding to a syslog receiver (-forward and the options
// that go with it): checked before the run, then handed to the engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine/exportsettings.h"
#include "tools/exportoptions.h"

namespace zarn::exporter {

// Checks the forwarding options against the rest of the command line and,
// when -forward is given, sets the run up to send each Processing Thread's
// lines over a connection of its own. False with `error` set (the run is
// refused); true without -forward, leaving the settings as they were.
bool SetUpForwarding(const ParsedOptions& options, ExportSettings& settings, std::string& error);

}  // namespace zarn::exporter
