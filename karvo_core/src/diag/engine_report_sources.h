// The report's sources that the tunnel engine and the daemon supply: the applied profile, the
// daemon's status and the core's log lines (read from the log file the daemon writes, since the
// engine channel offers none).
#pragma once

#include <QString>

#include "diag/core_log.h"
#include "diag/diag_report_collector.h"

namespace karvo {

class TunnelEngine;

// Fills appliedProfile, helperStatus and recentLog of `sources`. The engine must outlive every
// collection that uses them.
void useEngineForReport(DiagSources& sources, TunnelEngine& engine,
                        QString coreLogPath = QString::fromLatin1(kCoreLogPath));

}  // namespace karvo
