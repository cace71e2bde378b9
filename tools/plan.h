// zarn-export -plan: what a run with the same options would take and write,
// printed per device and in total, and as JSON with --summary-json. Nothing
// is written but the plan's run log.
#pragma once

#include "tools/exportrequest.h"

namespace zarn {
class ZARNConverterUtils;
}

namespace zarn::exporter {

// Plans the run of `request` (after the admission the run would get, with
// the same answer when it would be refused) and reports it; returns the
// exit status.
int RunPlanCommand(ZARNConverterUtils& engine, const ExportRequest& request);

}  // namespace zarn::exporter
