// Reading and describing the command line and the fault options of one mount.
#include "tools/tarvelfs/faults.h"

#include <fuse_opt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Turns a mount's command line into a Request with its Faults, and prints the fault options as a
// usage text or a one-line description. Control runs from ParseCommandLine through Prepare, which
// rewrites argv, into fuse_opt_parse, which hands each argument to OnArgument under a key. For a
// fault option that key is its row in kFaultOptions, whose reader stores the value; Agree then
// judges the combination. The same table supplies the templates, the usage and the list of known
// options. The names here stand in the order of the KIND_ constants, since one index serves both
// kindNames and errorEvery.
const char* const kindNames[KIND_COUNT] = {"read",   "write", "seek",  "lock",
                                           "unlock", "getlk", "flush", "close"};

namespace {

// A whole positive count: "1000". Anything else (0, -3, 12x, 1e3) is refused.
bool Count(const std::string& text, long& out) {
    // The digit test comes first because strtol itself skips leading blanks, takes a sign and
    // stops quietly at the x of "12x".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtol sets errno on overflow but never clears it. With an old value left in place a good
    // count would be refused.
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v <= 0) return false;
    out = v;
    return true;
}

// Milliseconds, fractions allowed: "250", "0.5". Must be finite, at most a day.
bool Millis(const std::string& text, double& out, bool zeroAllowed) {
    // Keeps out what strtod would also read: signs, blanks, exponents, hex, "inf" and "nan".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // The end test refuses "1.2.3", where strtod stops at the second point, and a lone ".", where
    // it converts nothing. A digit string too long for a double becomes infinite and is refused
    // too.
    if (*end != 0 || !std::isfinite(v) || v > 86400000.0) return false;
    if (v < 0 || (v == 0 && !zeroAllowed)) return false;
    out = v;
    return true;
}

// "read:500" finds k = 0 and stores 500 in errorEvery[0]. Each kind has its own slot, so error may
// be given once per kind; for the same kind the last one counts.
bool ReadError(const std::string& value, Faults& f) {
    size_t colon = value.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = value.substr(0, colon);
    int k = 0;
    while (k < KIND_COUNT && kind != kindNames[k]) k++;
    long every = 0;
    // The test of k stands before the store below, so an unknown kind never indexes errorEvery.
    if (k == KIND_COUNT || !Count(value.substr(colon + 1), every)) return false;
    f.errorEvery[k] = every;
    return true;
}

// "2:1" gives delayMs 2 and jitterMs 1; "2" has no colon, so substr takes the whole text and the
// jitter stays 0. delayMs is written before the jitter is checked, so after a refusal the Faults
// are not to be used.
bool ReadDelay(const std::string& value, Faults& f) {
    size_t colon = value.find(':');
    double jitter = 0;
    if (!Millis(value.substr(0, colon), f.delayMs, false)) return false;
    if (colon != std::string::npos && !Millis(value.substr(colon + 1), jitter, true)) return false;
    // With the jitter at most the delay, delay minus jitter cannot fall below 0.
    if (jitter > f.delayMs) return false;
    // Stored even when 0, so that a later delay=5 also clears the jitter of an earlier delay=2:1.
    f.jitterMs = jitter;
    return true;
}

// The prefix picks the field: "grant:20" sets lockLossGrantMs to 20, "1000" sets lockLossMs to
// 1000. Given as two options, both stay set. Millis accepts 0.5, so the lower limit of 1 ms is
// tested here, after the store.
bool ReadLockLoss(const std::string& value, Faults& f) {
    bool afterGrant = value.compare(0, 6, "grant:") == 0;
    double& target = afterGrant ? f.lockLossGrantMs : f.lockLossMs;
    return Millis(afterGrant ? value.substr(6) : value, target, false) && target >= 1;
}

}  // namespace

// The row number is the option's key in fuse_opt_parse, so a row can be added or moved without
// touching OnArgument, as long as the keys stay below KEY_FOREGROUND. A null value text marks a
// flag. A flag's refusal may be null because its reader always returns true; a reader that can
// fail needs a text, since Refuse appends it.
const FaultOption kFaultOptions[] = {
    {"nolocks", nullptr, "every lock request granted, nothing held",
     [](const std::string&, Faults& f) {
         f.noLocks = true;
         return true;
     },
     nullptr},
    {"mountlocks", nullptr, "locks exclude only within this mount",
     [](const std::string&, Faults& f) {
         f.mountLocks = true;
         return true;
     },
     nullptr},
    {"stale", "MS", "reads served from this mount's copy for up to MS ms",
     [](const std::string& v, Faults& f) { return Millis(v, f.staleMs, false); },
     "needs a time in milliseconds above 0, as stale=200"},
    {"writebehind", "MS", "writes reach the backing file MS ms later; fsync does not wait",
     [](const std::string& v, Faults& f) { return Millis(v, f.writeBehindMs, false); },
     "needs a time in milliseconds above 0, as writebehind=50"},
    {"lose", "N", "every Nth write to a file reported done but dropped",
     [](const std::string& v, Faults& f) { return Count(v, f.loseEvery); },
     "needs a whole count above 0, as lose=1000 (every 1000th write)"},
    {"torn", "N", "every Nth write to a file stores only its first half",
     [](const std::string& v, Faults& f) { return Count(v, f.tearEvery); },
     "needs a whole count above 0, as torn=1000 (every 1000th write)"},
    {"shortread", "N", "every Nth read of a file returns only its first half",
     [](const std::string& v, Faults& f) { return Count(v, f.shortEvery); },
     "needs a whole count above 0, as shortread=1000 (every 1000th read)"},
    {"busyunlink", nullptr, "unlink of a file open through this mount refused with EBUSY",
     [](const std::string&, Faults& f) {
         f.busyUnlink = true;
         return true;
     },
     nullptr},
    {"error", "KIND:N",
     "every Nth call of KIND on a file fails with EIO; KIND is read,\n"
     "write, seek (SEEK_DATA/SEEK_HOLE only), lock, unlock, getlk,\n"
     "flush (fsync, fdatasync) or close",
     ReadError,
     "needs KIND:N, KIND one of read, write, seek, lock, unlock, getlk, flush, close, "
     "as error=read:500 (every 500th read fails)"},
    {"delay", "MS[:JITTER]", "every operation waits MS ms, give or take JITTER", ReadDelay,
     "needs MS or MS:JITTER in milliseconds, the jitter at most the delay, as delay=2:1"},
    {"lockdelay", "MS", "lock grants answered MS ms late",
     [](const std::string& v, Faults& f) { return Millis(v, f.lockDelayMs, false); },
     "needs a time in milliseconds above 0, as lockdelay=20"},
    {"lockloss", "[grant:]MS",
     "every MS ms all held locks are silently forgotten;\n"
     "grant:MS: each lock is silently forgotten MS ms after its grant",
     ReadLockLoss,
     "needs a period in milliseconds of at least 1, as lockloss=1000, or grant:MS, "
     "as lockloss=grant:20 (each lock lost 20 ms after its grant)"},
    {"allow_other", nullptr, "let other users in (needs user_allow_other in /etc/fuse.conf)",
     [](const std::string&, Faults& f) {
         f.allowOther = true;
         return true;
     },
     nullptr},
};
const int kFaultOptionCount = sizeof kFaultOptions / sizeof kFaultOptions[0];

namespace {

// The command line's own options; their keys lie above the fault options'
// indexes, which are the keys of those.
enum { KEY_FOREGROUND = 1000, KEY_HELP, KEY_VERSION };

// Templates registers each name that is set under the same key, and FaultUsage prints the row. A
// new key needs its own case in OnArgument: in the default branch it would be taken for an index
// into kFaultOptions, far past the end.
struct CommandOption {
    const char* shortName;  // nullptr: none
    const char* longName;   // nullptr: none
    const char* help;
    int key;
};
const CommandOption kCommandOptions[] = {
    {"-f", nullptr, "stay in the foreground", KEY_FOREGROUND},
    {"-h", "--help", "show this and exit (status 0)", KEY_HELP},
    {nullptr, "--version", "show the version and exit (status 0)", KEY_VERSION},
};

// One usage line: the option, its help at column 22, further lines under it.
std::string UsageLines(std::string left, std::string help) {
    // At least two blanks always part the option from its help. "  error=KIND:N" has 14 characters
    // and is padded to 22; "  lockloss=[grant:]MS" has 21, so it grows to 23 and its first help
    // line starts one column later.
    left.resize(left.size() + 2 > 22 ? left.size() + 2 : 22, ' ');
    std::string out;
    for (size_t nl; (nl = help.find('\n')) != std::string::npos;) {
        out += left + help.substr(0, nl) + "\n";
        // Further help lines start at column 22 even when the first was pushed to the right.
        left.assign(22, ' ');
        help = help.substr(nl + 1);
    }
    return out + left + help + "\n";
}

std::string Spelled(const FaultOption& o) {
    return std::string(o.name) + (o.value ? std::string("=") + o.value : "");
}

std::string KnownOptions() {
    std::string out;
    for (const FaultOption& o : kFaultOptions) out += (out.empty() ? "" : ", ") + Spelled(o);
    return out;
}

// fuse_opt_parse's templates: each fault option bare and with '=' (the
// value is checked here, so that a flag given one, or an option without
// one, gets its own refusal), then the command line's options.
std::vector<fuse_opt> Templates() {
    // A fuse_opt keeps only a pointer to its template text, so these strings must outlive the
    // returned vector. All are added before the first c_str() is taken, because growth of the
    // vector could move them.
    static std::vector<std::string> withValue;
    if (withValue.empty())
        for (const FaultOption& o : kFaultOptions) withValue.push_back(std::string(o.name) + "=");
    std::vector<fuse_opt> out;
    for (int i = 0; i < kFaultOptionCount; i++) {
        // "stale" matches only the bare word and "stale=" whatever begins so, such as "stale=200".
        // Both carry key i, and OnArgument gets the whole item either way.
        out.push_back(FUSE_OPT_KEY(kFaultOptions[i].name, i));
        out.push_back(FUSE_OPT_KEY(withValue[(size_t)i].c_str(), i));
    }
    for (const CommandOption& c : kCommandOptions) {
        if (c.shortName) out.push_back(FUSE_OPT_KEY(c.shortName, c.key));
        if (c.longName) out.push_back(FUSE_OPT_KEY(c.longName, c.key));
    }
    out.push_back(FUSE_OPT_END);
    return out;
}

// Reaches OnArgument through fuse_opt_parse's data pointer. The references lead to
// ParseCommandLine's own out parameters, so what is read lands there directly.
struct Parse {
    Request& request;
    std::string& error;
    bool emptyItem = false;  // stopped at an empty item of a list: which list is told afterwards
};

// Always returns false, so that a failing reader can set the error and leave in one statement.
bool Refuse(std::string& error, const std::string& item, const char* why) {
    error = "option '" + item + "': " + why;
    return false;
}

// Splits at the first '='. "nolocks=1" is refused as taking no value; "stale" alone passes an
// empty text to its reader, which refuses it with the row's own words.
bool ReadFault(const FaultOption& o, const std::string& item, Faults& f, std::string& error) {
    size_t eq = item.find('=');
    if (!o.value && eq != std::string::npos) return Refuse(error, item, "takes no value");
    if (!o.read(eq == std::string::npos ? "" : item.substr(eq + 1), f)) return Refuse(error, item, o.refusal);
    return true;
}

// An argument or list item that matched no template.
int Unmatched(Parse& p, const std::string& arg) {
    // Only noted here, since the callback is not told which list the item came from;
    // ParseCommandLine finds the reason from the lists as typed.
    if (arg.empty()) {
        p.emptyItem = true;
    } else if (arg[0] == '-') {
        p.error = "unknown argument '" + arg + "' (see --help)";
    } else if (arg[0] == '=') {
        Refuse(p.error, arg, "empty option (two commas, or a comma at an end?)");
    } else {
        p.error = "unknown option '" + arg.substr(0, arg.find('=')) + "' (known: " + KnownOptions() + ")";
    }
    return -1;
}

// fuse_opt_parse's call for each argument and list item, in order; -1 stops it.
int OnArgument(void* data, const char* arg, int key, fuse_args*) {
    Parse& p = *static_cast<Parse*>(data);
    switch (key) {
        case FUSE_OPT_KEY_NONOPT: p.request.places.emplace_back(arg); return 0;
        case FUSE_OPT_KEY_OPT: return Unmatched(p, arg);
        case KEY_FOREGROUND: p.request.foreground = true; return 0;
        // Stops the parse on purpose, so that nothing after --help can raise an error. A bad
        // option before it is still reported first.
        case KEY_HELP: p.request.help = true; return -1;
        case KEY_VERSION: p.request.version = true; return -1;
        default: return ReadFault(kFaultOptions[key], arg, p.request.faults, p.error) ? 0 : -1;
    }
}

// The command line as fuse_opt_parse is to see it. Its escapes in a list
// (\, for a comma) are not ours: each backslash in a list is doubled, so
// that an item reaches us, and is refused, as typed. A last -o without its
// list is left out, as fuse_opt_parse would refuse it in words of its own.
struct Words {
    std::vector<std::string> words;  // argv with the lists escaped
    std::vector<std::string> lists;  // the -o lists, as typed
    bool cutOff = false;             // the last -o had no list
};

// fuse_opt_parse drops a backslash and takes the next character literally. Doubled, a\b comes back
// as a\b, and in a\,b the comma still parts two items.
std::string Escaped(const std::string& list) {
    std::string out;
    for (char c : list) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Words Prepare(int argc, char** argv) {
    Words w;
    // fuse_opt_parse skips the first word as the program's name, so it has to be there.
    if (argc > 0) w.words.emplace_back(argv[0]);
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 == argc) {
            w.cutOff = true;
        } else if (a == "-o") {
            // The word after -o is its list whatever it looks like, even "--". The increment stays
            // inside argv because the branch above took the case of a last -o.
            w.lists.emplace_back(argv[++i]);
            w.words.insert(w.words.end(), {a, Escaped(w.lists.back())});
        } else if (a.compare(0, 2, "-o") == 0) {
            w.lists.push_back(a.substr(2));
            w.words.push_back("-o" + Escaped(w.lists.back()));
        } else {
            w.words.push_back(a);
        }
    }
    for (; i < argc; i++) w.words.emplace_back(argv[i]);  // "--" and what follows it are no options
    return w;
}

// The reason for the first empty item: a list that is empty, one that ends
// in a comma (its only empty item), or an empty item between commas.
std::string EmptyItem(const std::vector<std::string>& lists) {
    // Goes through the lists in the order typed and passes over those without an empty item.
    // "stale=200," gets the message about its end; ",stale=200" or "a,,b," breaks off to the
    // general one, because its first empty item is not the last.
    for (const std::string& list : lists) {
        if (list.empty()) return "-o needs a list of options";
        bool inner = list[0] == ',' || list.find(",,") != std::string::npos;
        if (inner) break;
        if (list.back() == ',') return "option list '" + list + "' ends in a comma";
    }
    return "option '': empty option (two commas, or a comma at an end?)";
}

// The faults that cannot go together.
bool Agree(const Faults& f, std::string& error) {
    // Only the first conflict found is told. nolocks still goes with lockdelay and with lock
    // errors, which need no held lock to act.
    bool lockFaults = f.lockDelayMs > 0 || f.lockLossMs > 0 || f.lockLossGrantMs > 0 ||
                      f.errorEvery[KIND_LOCK] || f.errorEvery[KIND_UNLOCK] || f.errorEvery[KIND_GETLK];
    if (f.noLocks && f.mountLocks)
        error = "nolocks and mountlocks exclude each other";
    else if (f.mountLocks && lockFaults)
        error =
            "with mountlocks the kernel keeps the locks, so lockdelay, lockloss and lock errors cannot act";
    else if (f.noLocks && (f.lockLossMs > 0 || f.lockLossGrantMs > 0))
        error = "with nolocks no lock is ever held, so lockloss cannot act";
    // Success is read from the error text, so the caller must pass it in empty.
    return error.empty();
}

}  // namespace

// Returns true also when help or version was asked for. The rest of the request may then be
// incomplete and unchecked, so a caller has to look at those two flags first.
bool ParseCommandLine(int argc, char** argv, Request& request, std::string& error) {
    Words w = Prepare(argc, argv);
    std::vector<char*> words;
    // These pointers lead into the strings of w, which must neither change nor go away until the
    // parse is done.
    for (std::string& word : w.words) words.push_back(word.data());
    words.push_back(nullptr);
    // The count comes from w.words, which leaves out the closing null pointer.
    fuse_args args = FUSE_ARGS_INIT((int)w.words.size(), words.data());
    std::vector<fuse_opt> templates = Templates();
    Parse p{request, error};
    int rc = fuse_opt_parse(&args, &p, templates.data(), OnArgument);
    fuse_opt_free_args(&args);
    // Tested before rc, because --help and --version end the parse with -1 as an error does.
    if (request.help || request.version) return true;
    if (rc != 0) {
        if (p.emptyItem) error = EmptyItem(w.lists);
        // For a failure inside fuse_opt_parse itself, where OnArgument left no reason.
        if (error.empty()) error = "cannot read the command line";
        return false;
    }
    // Reported only when everything before the last -o was accepted, so an earlier error is told
    // first.
    if (w.cutOff) {
        error = "-o needs a list of options";
        return false;
    }
    return Agree(request.faults, error);
}

std::string FaultUsage() {
    std::string out = "usage: tarvelfs BACKING MOUNTPOINT [-f] [-o OPTION[,OPTION...]]\n";
    for (const CommandOption& c : kCommandOptions) {
        std::string names = c.shortName ? c.shortName : "";
        if (c.longName) names += (names.empty() ? "" : ", ") + std::string(c.longName);
        out += UsageLines("  " + names, c.help);
    }
    for (const FaultOption& o : kFaultOptions) out += UsageLines("  " + Spelled(o), o.help);
    return out;
}

namespace {

// %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5 ms", 86400000 gives
// "8.64e+07 ms".
std::string Ms(double v) {
    char buf[32];
    // A %g of a double always fits in 32 bytes.
    (void)snprintf(buf, sizeof buf, "%g ms", v);
    return buf;
}

// Callers leave out a count of 0, which means the fault is off. 1 gives "every write", 1000 gives
// "every 1000th write".
std::string Nth(long n, const char* what) {
    return n == 1 ? std::string("every ") + what : "every " + std::to_string(n) + "th " + what;
}

void LockParts(const Faults& f, std::vector<std::string>& parts) {
    if (f.noLocks) parts.emplace_back("nolocks (every lock granted, none held)");
    if (f.mountLocks) parts.emplace_back("mountlocks (locks exclude only within this mount)");
}

// Zero stands for an option not given, which is unambiguous because the readers of these options
// refuse 0.
void DataParts(const Faults& f, std::vector<std::string>& parts) {
    if (f.staleMs > 0)
        parts.push_back("stale (reads from this mount's copy for up to " + Ms(f.staleMs) + ")");
    if (f.writeBehindMs > 0)
        parts.push_back("writebehind (writes reach the backing file " + Ms(f.writeBehindMs) +
                        " later; fsync does not wait)");
    if (f.loseEvery) parts.push_back("lose (" + Nth(f.loseEvery, "write") + " dropped)");
    if (f.tearEvery) parts.push_back("torn (" + Nth(f.tearEvery, "write") + " stores only its first half)");
    if (f.shortEvery)
        parts.push_back("shortread (" + Nth(f.shortEvery, "read") + " returns only its first half)");
    if (f.busyUnlink) parts.push_back("busyunlink (unlink of an open file refused with EBUSY)");
}

// Adds one part per kind that is set, so error=read:500 reads "error (every 500th read fails with
// EIO)".
void ErrorParts(const Faults& f, std::vector<std::string>& parts) {
    for (int k = 0; k < KIND_COUNT; k++) {
        if (!f.errorEvery[k]) continue;
        std::string what = Nth(f.errorEvery[k], kindNames[k]);
        if (k == KIND_SEEK) what += ", SEEK_DATA and SEEK_HOLE only: the kernel answers other seeks itself";
        if (k == KIND_FLUSH) what += " (fsync and fdatasync)";
        if (k == KIND_CLOSE) what += " (the flush at close)";
        parts.push_back("error (" + what + " fails with EIO)");
    }
}

// The jitter is told only inside the delay: delay=2:1 reads "delay (2 ms give or take 1 ms per
// operation)". Both forms of lockloss can appear side by side.
void TimingParts(const Faults& f, std::vector<std::string>& parts) {
    if (f.delayMs > 0) {
        std::string d = "delay (" + Ms(f.delayMs);
        if (f.jitterMs > 0) d += " give or take " + Ms(f.jitterMs);
        parts.push_back(d + " per operation)");
    }
    if (f.lockDelayMs > 0) parts.push_back("lockdelay (lock grants " + Ms(f.lockDelayMs) + " late)");
    if (f.lockLossMs > 0)
        parts.push_back("lockloss (all held locks forgotten every " + Ms(f.lockLossMs) + ")");
    if (f.lockLossGrantMs > 0)
        parts.push_back("lockloss (each lock forgotten " + Ms(f.lockLossGrantMs) + " after its grant)");
}

}  // namespace

// The parts follow the order of these calls, not that of the command line. allowOther adds none,
// so a mount with only that option is still described as healthy.
std::string DescribeFaults(const Faults& f) {
    std::vector<std::string> parts;
    LockParts(f, parts);
    DataParts(f, parts);
    ErrorParts(f, parts);
    TimingParts(f, parts);
    if (parts.empty()) return "healthy";
    std::string all = "faults: ";
    for (size_t i = 0; i < parts.size(); i++) all += (i ? ", " : "") + parts[i];
    return all;
}
