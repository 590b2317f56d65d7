// Reading and describing the fault options of one mount.
#include "tools/tarvelfs/faults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

const char* const kindNames[KIND_COUNT] = {"read", "write", "seek", "lock", "unlock", "getlk", "flush", "close"};

// Every option a mount knows, once: the parser accepts only these names, the
// usage and the refusal of an unknown name list them, and a test holds the
// manual page to them.
const FaultOption kFaultOptions[] = {
    {"nolocks", nullptr, "every lock request granted, nothing held"},
    {"mountlocks", nullptr, "locks exclude only within this mount"},
    {"stale", "MS", "reads served from this mount's copy for up to MS ms"},
    {"writebehind", "MS", "writes reach the backing file MS ms later; fsync does not wait"},
    {"lose", "N", "every Nth write reported done but dropped"},
    {"torn", "N", "every Nth write stores only its first half"},
    {"shortread", "N", "every Nth read returns only its first half"},
    {"error", "KIND:N",
     "every Nth call of KIND fails with EIO; KIND is read, write,\n"
     "seek (SEEK_DATA/SEEK_HOLE only), lock, unlock, getlk,\n"
     "flush (fsync, fdatasync) or close"},
    {"delay", "MS[:JITTER]", "every operation waits MS ms, give or take JITTER"},
    {"lockdelay", "MS", "lock grants answered MS ms late"},
    {"lockloss", "[grant:]MS", "every MS ms all held locks are silently forgotten;\n"
     "grant:MS: each lock is silently forgotten MS ms after its grant"},
    {"allow_other", nullptr, "let other users in (needs user_allow_other in /etc/fuse.conf)"},
};
const int kFaultOptionCount = sizeof kFaultOptions / sizeof kFaultOptions[0];

std::string FaultUsage() {
    std::string out =
        "usage: tarvelfs BACKING MOUNTPOINT [-f] [-o OPTION[,OPTION...]]\n"
        "  -f                  stay in the foreground\n"
        "  -h, --help          show this and exit (status 0)\n";
    for (const FaultOption& o : kFaultOptions) {
        std::string left = std::string("  ") + o.name + (o.value ? std::string("=") + o.value : "");
        left.resize(left.size() + 2 > 22 ? left.size() + 2 : 22, ' ');
        std::string help = o.help;
        for (size_t nl; (nl = help.find('\n')) != std::string::npos;) {
            out += left + help.substr(0, nl) + "\n";
            left.assign(22, ' ');
            help = help.substr(nl + 1);
        }
        out += left + help + "\n";
    }
    return out;
}

namespace {

std::string KnownOptions() {
    std::string out;
    for (const FaultOption& o : kFaultOptions)
        out += std::string(out.empty() ? "" : ", ") + o.name + (o.value ? std::string("=") + o.value : "");
    return out;
}

bool KnownName(const std::string& name) {
    for (const FaultOption& o : kFaultOptions)
        if (name == o.name) return true;
    return false;
}

// A whole positive count: "1000". Anything else (0, -3, 12x, 1e3) is refused.
bool Count(const std::string& text, long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v <= 0) return false;
    out = v;
    return true;
}

// Milliseconds, fractions allowed: "250", "0.5". Must be finite, at most a day.
bool Millis(const std::string& text, double& out, bool zeroAllowed) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != 0 || !std::isfinite(v) || v > 86400000.0) return false;
    if (v < 0 || (v == 0 && !zeroAllowed)) return false;
    out = v;
    return true;
}

std::string Ms(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g ms", v);
    return buf;
}

}  // namespace

bool ParseFaults(const std::string& list, Faults& f, std::string& error) {
    std::stringstream in(list);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        any = true;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        bool hasValue = eq != std::string::npos;
        std::string value = hasValue ? item.substr(eq + 1) : "";
        auto bad = [&](const char* want) {
            error = "option '" + item + "': " + want;
            return false;
        };
        auto flag = [&](bool& target) {
            if (hasValue) return bad("takes no value");
            target = true;
            return true;
        };
        if (name.empty()) return bad("empty option (two commas, or a comma at an end?)");
        if (!KnownName(name)) {
            error = "unknown option '" + name + "' (known: " + KnownOptions() + ")";
            return false;
        }
        if (name == "nolocks") {
            if (!flag(f.noLocks)) return false;
        } else if (name == "mountlocks") {
            if (!flag(f.mountLocks)) return false;
        } else if (name == "allow_other") {
            if (!flag(f.allowOther)) return false;
        } else if (name == "stale") {
            if (!Millis(value, f.staleMs, false)) return bad("needs a time in milliseconds above 0, as stale=200");
        } else if (name == "writebehind") {
            if (!Millis(value, f.writeBehindMs, false))
                return bad("needs a time in milliseconds above 0, as writebehind=50");
        } else if (name == "lose") {
            if (!Count(value, f.loseEvery)) return bad("needs a whole count above 0, as lose=1000 (every 1000th write)");
        } else if (name == "torn") {
            if (!Count(value, f.tearEvery)) return bad("needs a whole count above 0, as torn=1000 (every 1000th write)");
        } else if (name == "shortread") {
            if (!Count(value, f.shortEvery))
                return bad("needs a whole count above 0, as shortread=1000 (every 1000th read)");
        } else if (name == "error") {
            size_t colon = value.find(':');
            std::string kind = value.substr(0, colon);
            int k = 0;
            while (k < KIND_COUNT && kind != kindNames[k]) k++;
            long every = 0;
            if (colon == std::string::npos || k == KIND_COUNT || !Count(value.substr(colon + 1), every))
                return bad("needs KIND:N, KIND one of read, write, seek, lock, unlock, getlk, flush, close, "
                           "as error=read:500 (every 500th read fails)");
            f.errorEvery[k] = every;
        } else if (name == "delay") {
            size_t colon = value.find(':');
            double jitter = 0;
            if (!Millis(value.substr(0, colon), f.delayMs, false) ||
                (colon != std::string::npos && !Millis(value.substr(colon + 1), jitter, true)) ||
                jitter > f.delayMs)
                return bad("needs MS or MS:JITTER in milliseconds, the jitter at most the delay, as delay=2:1");
            f.jitterMs = jitter;
        } else if (name == "lockdelay") {
            if (!Millis(value, f.lockDelayMs, false)) return bad("needs a time in milliseconds above 0, as lockdelay=20");
        } else if (name == "lockloss") {
            bool afterGrant = value.compare(0, 6, "grant:") == 0;
            double& target = afterGrant ? f.lockLossGrantMs : f.lockLossMs;
            if (!Millis(afterGrant ? value.substr(6) : value, target, false) || target < 1)
                return bad("needs a period in milliseconds of at least 1, as lockloss=1000, or grant:MS, "
                           "as lockloss=grant:20 (each lock lost 20 ms after its grant)");
        }
    }
    if (!any || list.empty()) {
        error = "-o needs a list of options";
        return false;
    }
    if (!list.empty() && list.back() == ',') {
        error = "option list '" + list + "' ends in a comma";
        return false;
    }
    if (f.noLocks && f.mountLocks) {
        error = "nolocks and mountlocks exclude each other";
        return false;
    }
    if (f.mountLocks && (f.lockDelayMs > 0 || f.lockLossMs > 0 || f.lockLossGrantMs > 0 || f.errorEvery[KIND_LOCK] ||
                         f.errorEvery[KIND_UNLOCK] || f.errorEvery[KIND_GETLK])) {
        error = "with mountlocks the kernel keeps the locks, so lockdelay, lockloss and lock errors cannot act";
        return false;
    }
    if (f.noLocks && (f.lockLossMs > 0 || f.lockLossGrantMs > 0)) {
        error = "with nolocks no lock is ever held, so lockloss cannot act";
        return false;
    }
    return true;
}

std::string DescribeFaults(const Faults& f) {
    std::vector<std::string> parts;
    auto nth = [](long n, const char* what) {
        return n == 1 ? std::string("every ") + what : "every " + std::to_string(n) + "th " + what;
    };
    if (f.noLocks) parts.push_back("nolocks (every lock granted, none held)");
    if (f.mountLocks) parts.push_back("mountlocks (locks exclude only within this mount)");
    if (f.staleMs > 0) parts.push_back("stale (reads from this mount's copy for up to " + Ms(f.staleMs) + ")");
    if (f.writeBehindMs > 0) parts.push_back("writebehind (writes reach the backing file " + Ms(f.writeBehindMs) +
                                             " later; fsync does not wait)");
    if (f.loseEvery) parts.push_back("lose (" + nth(f.loseEvery, "write") + " dropped)");
    if (f.tearEvery) parts.push_back("torn (" + nth(f.tearEvery, "write") + " stores only its first half)");
    if (f.shortEvery) parts.push_back("shortread (" + nth(f.shortEvery, "read") + " returns only its first half)");
    for (int k = 0; k < KIND_COUNT; k++) {
        if (!f.errorEvery[k]) continue;
        std::string what = nth(f.errorEvery[k], kindNames[k]);
        if (k == KIND_SEEK) what += ", SEEK_DATA and SEEK_HOLE only: the kernel answers other seeks itself";
        if (k == KIND_FLUSH) what += " (fsync and fdatasync)";
        if (k == KIND_CLOSE) what += " (the flush at close)";
        parts.push_back(std::string("error (") + what + " fails with EIO)");
    }
    if (f.delayMs > 0) {
        std::string d = "delay (" + Ms(f.delayMs);
        if (f.jitterMs > 0) d += " give or take " + Ms(f.jitterMs);
        parts.push_back(d + " per operation)");
    }
    if (f.lockDelayMs > 0) parts.push_back("lockdelay (lock grants " + Ms(f.lockDelayMs) + " late)");
    if (f.lockLossMs > 0) parts.push_back("lockloss (all held locks forgotten every " + Ms(f.lockLossMs) + ")");
    if (f.lockLossGrantMs > 0)
        parts.push_back("lockloss (each lock forgotten " + Ms(f.lockLossGrantMs) + " after its grant)");
    if (parts.empty()) return "healthy";
    std::string all = "faults: ";
    for (size_t i = 0; i < parts.size(); i++) all += (i ? ", " : "") + parts[i];
    return all;
}
