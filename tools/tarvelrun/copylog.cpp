// A copy's log after the run: fetched from its host when it ran on another
// (and kept here), read here otherwise; its last run's part is what the
// results are made from.
#include <fstream>
#include <sstream>

#include "tools/tarvelrun/driver.h"
#include "tools/verdict/logs.h"

void ReadLog(Copy& c) {
    std::string log;
    bool have = false;
    if (Remote(*c.host)) {
        if (c.host->reachable) {
            // Fetched for every host at once, before this (main.cpp).
            log = c.remoteLog;
            have = c.remoteLogFetched;
            if (have) {
                std::ofstream keep(c.r.localLog, std::ios::binary);
                keep << log;
                // Written in full or not named: a copy that failed on its
                // last flush is no copy.
                keep.close();
                if (!keep) c.r.localLog.clear();
            } else {
                c.r.localLog.clear();
            }
        }
    } else {
        std::ifstream in(c.r.logPath, std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            log = ss.str();
            have = true;
        }
    }
    if (have) log = LastRunOf(LineFeedsOnly(log));
    c.logText = have ? log : "";
    c.haveLog = have;
    c.r.haveCounters = have && ParseStatistics(log, c.r.counters);
}
