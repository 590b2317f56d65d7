// --report DIR: one self-contained HTML page of the run, with two plots
// that gnuplot draws as SVG and the page carries inline.
//
// Nothing a user typed (IDs, host names, paths) goes into the gnuplot
// script: names reach gnuplot only as quoted strings in data files, which
// it never evaluates, and the page escapes everything it shows.
#include "tools/verdict/report.h"
#include "tools/verdict/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log/counters.h"
#include "tools/verdict/format.h"
#include "tools/verdict/system.h"
#include "tools/verdict/verdict.h"

namespace {

std::string Html(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (c < 0x20 && c != '\t')
                    out += "&#xFFFD;";
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

// A name as a quoted string in a gnuplot data file: that syntax has no
// escape for the quote, so quotes and control characters become '?'.
std::string DataName(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) out += (c == '"' || c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out + "\"";
}

// Seconds a point of the rates plot is averaged over.
constexpr double kSmoothSeconds = 5;

std::string Num(double v, int decimals = 1) { return v < 0 ? "-" : Format("%.*f", decimals, v); }

std::string Workstation(const CopyResult& c) {
    std::string name = c.signature.empty() ? c.program + " " + c.id : c.signature;
    if (!c.host.empty()) name += " @" + c.host;
    return name;
}

// By its writer name: one host may run several probes, one per test path.
std::string ProbeName(const ProbeHost& h) {
    if (!h.writer.empty()) return "probe " + h.writer;
    return "probe " + (h.host.empty() ? "here" : h.host);
}

// The signs that the time line shows, in its legend's order.
// Each kind sits a little above or below its row's line, so that signs of
// several kinds in one reading do not hide each other.
struct SignKind {
    int counter;  // -1: the probe's stale reads
    int pointType;
    const char* colour;
    double offset;
};
const SignKind kSignKinds[] = {
    {CNT_UNEXPECTED, 7, "#d62728", -0.24},
    {CNT_MISPLACED, 5, "#ff7f0e", -0.08},
    {CNT_SECOND_LOCK, 9, "#9467bd", 0.08},
    {CNT_READBACK, 13, "#8c564b", 0.24},
    {-1, 11, "#1f77b4", 0},
    {-2, 3, "#e377c2", -0.16},
    {-3, 1, "#17becf", 0.16},
    {-4, 2, "#7f7f7f", 0.3},
};
// The probes' own kinds, by their place in kSignKinds.
constexpr int kStaleKind = 4, kLostLockKind = 5, kOverlapKind = 6, kTwiceKind = 7;
constexpr int kKinds = sizeof kSignKinds / sizeof kSignKinds[0];

// A kind's title in the legend: a counter's by the table's name for it.
std::string SignTitle(const SignKind& kind, bool forceErrors) {
    switch (kind.counter) {
        case -1: return "stale or damaged reads (probe, first)";
        case -2: return "lost locks (probe, first)";
        case -3: return "grants while another probe held the lock (probe, first)";
        case -4: return "held the lock at once with another probe (probe)";
        default: break;
    }
    std::string title = CounterShortName(kind.counter);
    return kind.counter == CNT_UNEXPECTED && forceErrors ? title + " (forced ones too)" : title;
}

// An SVG file as an element for the page: without its XML prolog.
std::string InlineSvg(const std::string& svg) {
    size_t at = svg.find("<svg");
    return at == std::string::npos ? "" : svg.substr(at);
}

struct Plots {
    std::string rates, signs;  // inline SVG, "" when not drawn
    std::string note;          // why they are missing
    bool ok = false;
};

}  // namespace

namespace {

// Cycles per second of one copy, from its successive screen readings,
// over the last few seconds of them. Copies on a share that works take the
// lock in turns: a copy holds it for most of one second and waits through
// the next, so its count of a single second swings from tens to hundreds
// and looks like trouble where there is none. A stall still shows: a
// second without a reading breaks the line, and the verdict names every
// gap in a copy's cycles.
void AddRates(PlotData& d, const CopyResult& c) {
    d.rates += DataName(Workstation(c)) + "\n";
    size_t base = 0, from = 0;  // the last reading measured from; the first of the average
    for (size_t k = 1; k < c.samples.size(); k++) {
        const ScreenSample &a = c.samples[base], &b = c.samples[k];
        // Two readings a moment apart (the last one, at the end) give a
        // rate of a few cycles over a few milliseconds: a spike, not a
        // speed. The next reading is measured from the same base.
        if (b.t - a.t < 0.5) continue;
        // The readings come a second apart: a longer gap is a second
        // without one (the copy waited for the lock, or its terminal was
        // slow), and the line breaks there rather than draw a slope
        // through it; the average starts again after it.
        if (b.t - a.t > 1.5) {
            d.rates += "\n";
            from = base;
        }
        base = k;
        while (b.t - c.samples[from].t > kSmoothSeconds + 0.25) from++;
        const ScreenSample& f = c.samples[from];
        double rate = static_cast<double>(b.counters[CNT_LOOPS] - f.counters[CNT_LOOPS]) / (b.t - f.t);
        d.rates += Format("%.3f %.3f\n", b.t, rate);
        d.x0 = std::min(d.x0, a.t);
        d.x1 = std::max(d.x1, b.t);
    }
    d.rates += "\n\n";
    d.rateBlocks++;
}

// The points of one kind of sign of one copy, on its row at `y`.
std::string SignPoints(const CopyResult& c, int counter, double y) {
    std::string points;
    if (c.samples.size() >= 2) {
        // A mark at every reading in which the counter rose, the
        // first reading against zero: a sign before it shows there.
        // A reading before the clock started is at 0 s, as the
        // table's first sign is.
        for (size_t s = 0; s < c.samples.size(); s++)
            if (c.samples[s].counters[counter] > (s ? c.samples[s - 1].counters[counter] : 0))
                points += Format("%.3f %.2f\n", std::max(0.0, c.samples[s].t), y);
        return points;
    }
    // No running screen (TarvelW): only the first sign's time.
    for (const SignCount& sc : c.signs)
        if (sc.counter == counter && sc.count > 0 && sc.firstSign >= 0)
            points += Format("%.3f %.2f\n", sc.firstSign, y);
    return points;
}

// A probe's first sign of each kind, on its row.
void ProbeMarks(PlotData& d, const RunResult& run, const ProbeHost& h, int row) {
    auto mark = [&](int kind, double t) {
        if (t < 0) return;
        d.signs[kind] += Format("%.3f %.2f\n", t, row + kSignKinds[kind].offset);
        d.x1 = std::max(d.x1, t);
    };
    mark(kStaleKind, h.firstStale);
    if (h.lostLocks > 0) mark(kLostLockKind, h.firstLostLock);
    if (h.overlaps > 0) mark(kOverlapKind, h.firstOverlap);
    // Named as two holders only where the verdict did (a held lock was
    // seen granted); the time is when the first double was seen.
    if (run.verdict.doubleHolders.empty() || run.probe.firstLost < 0) return;
    for (const ProbeTwice& t : run.probe.twiceWritten)
        if (t.first == h.writer || t.second == h.writer) {
            mark(kTwiceKind, run.probe.firstLost);
            return;
        }
}

}  // namespace

PlotData MakePlotData(const RunResult& run) {
    PlotData d;
    d.x0 = std::min(0.0, run.windowStart);
    d.x1 = std::max({run.windowEnd, run.seconds, 1.0});
    for (const CopyResult& c : run.copies) {
        if (c.samples.size() >= 2) {
            AddRates(d, c);
            continue;
        }
        // Said in the legend, not left out unseen: TarvelW has no
        // running screen, and a copy may have ended before its second.
        d.withoutReadings.push_back(Workstation(c) + ": no per-second readings" +
                                    (c.program == "TarvelW" ? " (TarvelW has no running screen)" : ""));
    }
    // One row per workstation, and a file of points for every kind of sign.
    d.signs.assign(kKinds, "");
    int row = 0;
    for (const CopyResult& c : run.copies) {
        row++;
        d.names += std::to_string(row) + " " + DataName(Workstation(c)) + "\n";
        for (int k = 0; k < kKinds; k++)
            if (kSignKinds[k].counter >= 0)  // the probes' kinds are on their own rows
                d.signs[k] += SignPoints(c, kSignKinds[k].counter, row + kSignKinds[k].offset);
    }
    for (const ProbeHost& h : run.probe.hosts) {
        row++;
        d.names += std::to_string(row) + " " + DataName(ProbeName(h)) + "\n";
        ProbeMarks(d, run, h, row);
    }
    d.rows = row;
    return d;
}

namespace {

// gnuplot's data files and `script`, by their names.
PlotFiles DataFiles(PlotData& d, const std::string& script) {
    // A kind that never happened still gets its legend entry: gnuplot
    // leaves out a plot without a point, so it gets one far off the axis.
    for (int k = 0; k < kKinds; k++)
        if (d.signs[k].empty()) d.signs[k] = "-1e9 1\n";
    // So does every copy without readings, with its note as its title.
    std::string unread;
    for (const std::string& name : d.withoutReadings) unread += DataName(name) + "\n-1e9 0\n\n\n";
    PlotFiles files = {{"rates.dat", d.rates},
                       {"unread.dat", unread},
                       {"names.dat", d.names.empty() ? "1 \"-\"\n" : d.names}};
    for (int k = 0; k < kKinds; k++) files.emplace_back("signs" + std::to_string(k) + ".dat", d.signs[k]);
    files.emplace_back("plots.gp", script);
    return files;
}

// noenhanced: names are shown as they are, with no markup in them.
std::string RatesScript(const PlotData& d) {
    std::string script = Format("set xrange [%.3f:%.3f]\n", d.x0, d.x1 + 0.5);
    if (d.rateBlocks <= 0) return script;
    script +=
        "set output 'rates.svg'\n"
        "set ylabel 'cycles per second'\n"
        "set yrange [0:*]\n"
        "plot for [i=0:" +
        std::to_string(d.rateBlocks - 1) +
        "] 'rates.dat' index i using 1:2 with linespoints pt 7 ps 0.4 lw 1.5 title columnheader(1)";
    if (!d.withoutReadings.empty())
        script +=
            ", for [i=0:" + std::to_string(d.withoutReadings.size() - 1) +
            "] 'unread.dat' index i using 1:2 with points pt 6 ps 0.8 lc rgb '#999999' title columnheader(1)";
    return script + "\n";
}

std::string SignsScript(const PlotData& d, bool forceErrors) {
    int rows = std::max(d.rows, 1);
    // The key below takes a line per kind: the rows keep their own room.
    int height = 70 + 16 * kKinds + 28 * rows;
    std::string script =
        "set output 'signs.svg'\n"
        "set terminal svg size 960," +
        std::to_string(height) +
        " noenhanced font 'DejaVu Sans,11' background rgb 'white'\n"
        "unset ylabel\n"
        // The rows leave the axis little room below: the key keeps
        // its distance from the axis label.
        "set key below left Left reverse width 2 height 2\n"
        "set yrange [" +
        std::to_string(rows) +
        ".5:0.5]\n"
        "set ytics scale 0\n"
        "set grid noxtics ytics\n"
        "plot 'names.dat' using (NaN):1:ytic(2) notitle";
    for (int k = 0; k < kKinds; k++) {
        std::string part = Format(", 'signs%d.dat' using 1:2 with points pt %d ps 1.4 lc rgb '%s' title '%s'",
                                  k, kSignKinds[k].pointType, kSignKinds[k].colour,
                                  SignTitle(kSignKinds[k], forceErrors).c_str());
        // As the fixed part it replaces held it.
        if (part.size() > 255) part.resize(255);
        script += part;
    }
    return script + "\n";
}

std::string PlotScript(const RunResult& run, const PlotData& d) {
    return "set terminal svg size 960,380 noenhanced font 'DejaVu Sans,11' background rgb 'white'\n"
           "set grid\n"
           "set key below left Left reverse width 2\n"
           "set xlabel 'seconds from the start of the run'\n" +
           RatesScript(d) + SignsScript(d, run.settings.forceErrors);
}

Plots Draw(const RunResult& run, const std::string& dir, const DrawPlots& draw) {
    Plots plots;
    if (!draw) {
        plots.note = "no program to draw them";
        return plots;
    }
    PlotData d = MakePlotData(run);
    std::string rates, signs;
    if (!draw(dir, DataFiles(d, PlotScript(run, d)), rates, signs, plots.note)) return plots;
    if (d.rateBlocks > 0) plots.rates = InlineSvg(rates);
    plots.signs = InlineSvg(signs);
    plots.ok = !plots.signs.empty() && (d.rateBlocks == 0 || !plots.rates.empty());
    if (!plots.ok) plots.note = "gnuplot wrote no SVG";
    return plots;
}

// The table's names, so the page and the terminal say the same.
std::string Events(const long long* counters) {
    std::string out = NonZeroCounters(counters);
    return out.empty() ? "none" : out;
}

const char* kStyle =
    "body{font-family:'DejaVu Sans',sans-serif;margin:24px;color:#222;max-width:1100px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:24px 0 8px}"
    ".sub{color:#666;margin-bottom:16px}"
    ".verdict{padding:12px 16px;border-radius:6px;font-size:16px;font-weight:bold}"
    ".verdict div{margin:2px 0}"
    ".clean{background:#e3f4e1;border:1px solid #5a9e52}"
    ".broken{background:#fbe3e1;border:1px solid #c0392b}"
    ".incomplete{background:#fdf3d8;border:1px solid #c79a1b}"
    "table{border-collapse:collapse;font-size:13px}"
    "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    "th{background:#f2f2f2}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "tr.total td{font-weight:bold;background:#fafafa}"
    ".flag{color:#b03a2e;font-weight:bold}.note{color:#666;font-size:13px}"
    "svg{max-width:100%;height:auto}";

// The head of the page, the verdict's box and what it could not see.
void PageHead(std::ostringstream& h, const RunResult& run) {
    const Verdict& v = run.verdict;
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<title>Tarvel run " << Html(run.startedAt) << "</title><style>" << kStyle
      << "</style></head><body>\n";
    h << "<h1>Tarvel run</h1><div class=\"sub\">started " << Html(run.startedAt.empty() ? "-" : run.startedAt)
      << ", " << run.copies.size() << " copies, " << Num(run.seconds) << " s, exit status " << run.exitStatus;
    // The same starved copy is a clean run without --strict: the page says
    // which made the 3.
    if (run.exitStatus == EXIT_INCOMPLETE && run.settings.strict && !v.starved.empty())
        h << " (--strict: a starved copy makes the run incomplete)";
    h << "</div>\n";
    h << "<div class=\"verdict " << VerdictBox(run) << "\">";
    for (const std::string& line : v.lines) h << "<div>" << Html(line) << "</div>";
    if (v.lines.empty()) h << "<div>no verdict</div>";
    h << "</div>\n";
    if (!v.unchecked.empty()) {
        h << "<p class=\"note\">Not checked:</p><ul class=\"note\">";
        for (const std::string& u : v.unchecked) h << "<li>" << Html(u) << "</li>";
        h << "</ul>\n";
    }
    // The table's lines that qualify the verdict: a short run, and the file
    // systems the probes found the test files on.
    std::string lines = ShortRunLine(run) + FileSystemLines(run);
    if (!lines.empty()) {
        h << "<p class=\"note\">";
        for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
            h << (at ? "<br>" : "") << Html(lines.substr(at, nl - at));
        h << "</p>\n";
    }
}

void CopyRow(std::ostringstream& h, const CopyResult& c) {
    h << "<tr><td class=\"n\">" << c.index << "</td><td>" << Html(Workstation(c))
      << "<br><span class=\"note\">" << Html(c.testPath) << "</span></td><td>" << Html(c.program)
      << "</td><td>" << Html(CopyStatusName(c.status));
    if (c.starved) h << " <span class=\"flag\">starved</span>";
    if (!c.problem.empty()) h << "<br><span class=\"flag\">" << Html(c.problem) << "</span>";
    h << "</td><td class=\"n\">" << (c.haveCounters ? std::to_string(c.counters[CNT_LOOPS]) : "-")
      << "</td><td class=\"n\">" << Num(c.loopsPerSecond) << (c.rateOwnLifetime ? "*" : "")
      << "</td><td class=\"n\">" << Num(c.firstSign) << "</td><td class=\"n\">"
      << (c.handovers >= 0 ? std::to_string(c.handovers) : "-") << "</td><td>"
      << (c.haveCounters ? Html(Events(c.counters)) : "-") << "</td></tr>\n";
}

void CopiesTable(std::ostringstream& h, const RunResult& run) {
    h << "<h2>Copies</h2><table><tr><th>#</th><th>workstation</th><th>program</th><th>status</th>"
      << "<th>loops</th><th>loops/s</th><th>first sign (s)</th><th>handovers</th><th>counters not zero</th>"
      << "</tr>\n";
    long long total[COUNTER_COUNT] = {};
    for (const CopyResult& c : run.copies) {
        if (c.haveCounters)
            for (int k = 0; k < COUNTER_COUNT; k++) total[k] += c.counters[k];
        CopyRow(h, c);
    }
    h << "<tr class=\"total\"><td></td><td>all</td><td></td><td></td><td class=\"n\">" << total[CNT_LOOPS]
      << "</td><td></td><td class=\"n\">" << Num(run.verdict.lockingFirstSign) << "</td><td class=\"n\">"
      << run.verdict.handovers << "</td><td>" << Html(Events(total)) << "</td></tr></table>\n";
    bool own = false;
    for (const CopyResult& c : run.copies) own = own || c.rateOwnLifetime;
    h << "<p class=\"note\">loops/s over the common window " << Num(run.windowStart) << " s to "
      << Num(run.windowEnd) << " s" << (own ? "; * over the copy's own run (no running screen)" : "")
      << ". A handover is a cycle whose lock came only after a refused attempt, after another copy's "
         "cycle: locking between copies is tested there. A starved copy made almost no cycles, or was "
         "handed the lock fewer than ten times: its silence is no pass.</p>\n";
}

void PlotSections(std::ostringstream& h, const RunResult& run, const Plots& plots) {
    h << "<h2>Cycles per second</h2>\n";
    if (!plots.rates.empty())
        h << plots.rates << "\n";
    else if (plots.ok)
        h << "<p class=\"note\">No copy has per-second readings of a running screen.</p>\n";
    PlotData d = MakePlotData(run);
    if (!d.withoutReadings.empty()) {
        h << "<p class=\"note\">Not in this plot:";
        for (const std::string& name : d.withoutReadings) h << "<br>" << Html(name);
        h << "<br>Their loops/s in the table are over their own run.</p>\n";
    }
    h << "<p class=\"note\">Each point is a copy's cycles per second over its last " << Num(kSmoothSeconds, 0)
      << " s of readings. Copies that share the lock take it in turns: a copy that holds it for most "
         "of one second waits through the next, so a single second's count swings widely on a share "
         "that works; a copy's line above the others shows it held the lock more in those seconds. "
         "The line breaks where a second has no reading, and the verdict names every gap in a copy's "
         "cycles.</p>\n";
    h << "<h2>Signs of broken locking, per workstation</h2>\n";
    if (!plots.signs.empty()) h << plots.signs << "\n";
    if (!plots.ok) h << "<p class=\"flag\">Plots missing: " << Html(plots.note) << "</p>\n";
    h << "<p class=\"note\">A mark at every reading of a running screen in which a sign's counter rose; "
         "copies without a running screen and the probes show their first sign of each kind only.</p>\n";
}

void CoherenceSection(std::ostringstream& h, const ProbeRun& p) {
    h << "<h2>Data coherence</h2>\n";
    if (!p.enabled) {
        h << "<p>The probe was not run (--no-probe).</p>\n";
        return;
    }
    if (!p.ran) {
        h << "<p class=\"flag\">No probe gave a result" << (p.problem.empty() ? "" : ": " + Html(p.problem))
          << ". Data coherence was not checked.</p>\n";
        return;
    }
    h << "<p>" << p.increments << " increments, highest sequence " << p.high << ", lost updates " << p.lost
      << ", stale reads " << p.stale << ", damaged " << p.damaged << ", errors " << p.errors
      << ", lost locks " << p.lostLocks << ", overlaps " << p.overlaps
      << (p.problem.empty() ? "" : ", " + Html(p.problem)) << "</p>\n"
      << "<table><tr><th>probe</th><th>side file</th><th>increments</th><th>stale</th><th>damaged</th>"
      << "<th>errors</th><th>lost updates</th><th>lost locks</th><th>overlaps</th><th>first stale (s)</th>"
      << "<th>first lost lock (s)</th><th>problem</th></tr>\n";
    // Lost updates are the whole counter's (increments against the highest
    // sequence): only the total row has them.
    for (const ProbeHost& ph : p.hosts)
        h << "<tr><td>" << Html(ProbeName(ph)) << "</td><td>" << Html(ph.sideFile) << "</td><td class=\"n\">"
          << ph.increments << "</td><td class=\"n\">" << ph.stale << "</td><td class=\"n\">" << ph.damaged
          << "</td><td class=\"n\">" << ph.errors << "</td><td class=\"n\"></td><td class=\"n\">"
          << ph.lostLocks << "</td><td class=\"n\">" << ph.overlaps << "</td><td class=\"n\">"
          << Num(ph.firstStale, 3) << "</td><td class=\"n\">" << Num(ph.firstLostLock, 3) << "</td><td>"
          << Html(ph.problem) << (ph.lostLockLine.empty() ? "" : (ph.problem.empty() ? "" : "<br>"))
          << Html(ph.lostLockLine) << "</td></tr>\n";
    h << "<tr class=\"total\"><td>all</td><td></td><td class=\"n\">" << p.increments
      << "</td><td class=\"n\">" << p.stale << "</td><td class=\"n\">" << p.damaged << "</td><td class=\"n\">"
      << p.errors << "</td><td class=\"n\">" << p.lost << "</td><td class=\"n\">" << p.lostLocks
      << "</td><td class=\"n\">" << p.overlaps << "</td><td class=\"n\">" << Num(p.firstStale, 3)
      << "</td><td class=\"n\">" << Num(p.firstLostLock, 3) << "</td><td></td></tr>\n";
    h << "</table>\n";
}

// The paths the copies used, not the default they may not have: one
// where they all used it, else each copy with its own.
std::string TestFiles(const RunResult& run) {
    bool onePath = true;
    for (const CopyResult& c : run.copies) onePath = onePath && c.testPath == run.copies[0].testPath;
    if (onePath) return Html(run.copies[0].testPath);
    std::string file;
    for (const CopyResult& c : run.copies)
        file += (file.empty() ? "" : "<br>") + Html(Workstation(c)) + ": " + Html(c.testPath);
    return file;
}

void SettingsSection(std::ostringstream& h, const RunResult& run) {
    const RunSettings& s = run.settings;
    std::string file = Html(s.testFile), logs = Html(s.logDir), seconds = std::to_string(s.seconds);
    const char* second = s.secondLocks ? "y" : "n";
    const char* forced = s.forceErrors ? "y" : "n";
    if (run.fromLogs) {
        // What the logs say, and "unknown" where they do not say it.
        const LogSettings& l = run.logSettings;
        file = l.testFile.empty() ? "unknown" : Html(l.testFile);
        logs = "the logs judged (--judge)";
        seconds = l.seconds < 0 ? "unknown" : Format("%.0f (the longest log)", l.seconds);
        second = l.secondLocks < 0 ? "unknown" : l.secondLocks ? "y" : "n";
        forced = l.forceErrors < 0 ? "unknown" : l.forceErrors ? "y" : "n";
    }
    if (!run.fromLogs && !run.copies.empty()) file = TestFiles(run);
    h << "<h2>Settings</h2><table>"
      << "<tr><th>test file</th><td>" << file << "</td></tr>"
      << "<tr><th>logs</th><td>" << logs << "</td></tr>"
      << "<tr><th>seconds</th><td>" << seconds << "</td></tr>"
      << "<tr><th>second locks</th><td>" << second << "</td></tr>"
      << "<tr><th>forced errors</th><td>" << forced << "</td></tr>"
      << "<tr><th>probe</th><td>"
      << (s.probe && !run.fromLogs ? "on, " + Html(s.probePattern) + " pattern" : std::string("off"))
      << "</td></tr>"
      << "<tr><th>strict</th><td>" << (s.strict ? "y (a starved copy makes the run incomplete)" : "n")
      << "</td></tr>"
      << "<tr><th>single client</th><td>" << (s.singleClient ? "y" : "n") << "</td></tr>"
      << "</table>\n</body></html>\n";
}

}  // namespace

bool WriteRunReport(const RunResult& run, const std::string& dir, const DrawPlots& draw, std::string* error) {
    if (!MakeFolder(dir, error)) return false;
    Plots plots = Draw(run, dir, draw);
    std::ostringstream h;
    PageHead(h, run);
    CopiesTable(h, run);
    PlotSections(h, run, plots);
    CoherenceSection(h, run.probe);
    SettingsSection(h, run);
    if (!WriteResultFile(dir + "/report.html", h.str(), error)) return false;
    if (!plots.ok) {
        *error = kReportWithoutPlots + plots.note;
        return false;
    }
    return true;
}
