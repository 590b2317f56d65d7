// The scripted services. One in-memory file, reachable through two handles
// (shared and exclusive), each with its own position; the lock model is the
// one the engine relies on: a held range is refused, to another process and
// to this very handle alike, and only a held range can be released.
#include "tests/support/test_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/services.h"

// Simulates the file, its locks, the clock, the keyboard and the random numbers in global state
// that the test sets and the engine then meets through the platform calls. State lasts from test
// to test, so ResetAll has to come first, before any scripting. Seek, read, write, lock and unlock
// share one path: record the call, take its outcome from Next, look up the handle, then act. As
// Next comes before the handle check, a call on a closed handle is counted too and uses up its
// outcome.
TestServices services;

namespace {

struct Handle {
    bool open;
    int32_t position;
    bool holdsLock;  // this handle holds byte 1
};

// Slot 0 is the shared handle and slot 1 the exclusive one; opening again overwrites the slot,
// with position 0 and no lock.
Handle handles[2];
int callCounts[OP_COUNT];
// Keyed by the absolute call number since the reset, 1 for the first, not by distance from now.
std::map<int, Outcome> scripts[OP_COUNT];

// Null stands for a closed or unknown handle; seek, read and write turn it into errno 9, lock and
// unlock into a refusal.
Handle* Lookup(int16_t fh) {
    if (fh == SHARED_HANDLE && handles[0].open) return &handles[0];
    if (fh == EXCLUSIVE_HANDLE && handles[1].open) return &handles[1];
    return nullptr;
}

// Counts the call and takes its scripted outcome, if any.
Outcome Next(TestOp op) {
    int call = ++callCounts[op];
    auto found = scripts[op].find(call);
    if (found == scripts[op].end()) return Normal();
    Outcome outcome = found->second;
    // An outcome serves one call; the calls after it work normally unless scripted themselves.
    scripts[op].erase(found);
    return outcome;
}

std::string Args(std::initializer_list<long> values) {
    std::string text;
    for (long value : values) {
        if (!text.empty()) text += ",";
        text += std::to_string(value);
    }
    return text;
}

// Builds the text a test compares with: handle 5, offset 1 and length 1 give "LockRegion(5,1,1)".
void Record(const char* name, std::initializer_list<long> values) {
    RecordCall(std::string(name) + "(" + Args(values) + ")");
}

}  // namespace

// Turns the relative n into an absolute call number: after 3 calls, n = 2 is stored under 5.
// Scripting the same call again replaces its outcome.
void Script(TestOp op, int n, Outcome outcome) { scripts[op][callCounts[op] + n] = outcome; }

void ScriptNext(TestOp op, std::initializer_list<Outcome> outcomes) {
    int n = 1;
    for (const Outcome& outcome : outcomes) Script(op, n++, outcome);
}

int CallCount(TestOp op) { return callCounts[op]; }

int16_t OpenTestHandle(void) {
    handles[0] = Handle{true, 0, false};
    return SHARED_HANDLE;
}

void ResetAll(const ProgramDescriptor* descriptor) {
    ResetEngineState(descriptor);
    services.fileName = "TEST.DAT";
    services.exists = true;
    services.data.clear();
    services.createFails = false;
    services.madeByAnother = false;
    services.openFails = false;
    services.logOpenFails = false;
    // Below zero means no limit, so OpenTextAppend goes by logOpenFails alone.
    services.logOpensLeft = -1;
    services.competitorHolds = false;
    services.pauses = 0;
    services.stopRequested = false;
    services.onPause = nullptr;
    services.clock = START_CLOCK;
    services.hundredths = 0;
    services.randoms.clear();
    services.keys.clear();
    for (Handle& handle : handles) handle = Handle{false, 0, false};
    for (int op = 0; op < OP_COUNT; op++) {
        callCounts[op] = 0;
        scripts[op].clear();
    }
}

// Both failures return 101 and leave -1 in the handle; errno tells them apart, and a scripted
// refusal comes before the check for a missing file.
int OpenFileShared(const char* filename, int16_t* fh) {
    RecordCall(std::string("OpenFileShared(") + filename + ")");
    *fh = -1;
    if (services.openFails) {
        errno = 13;
        return 101;
    }
    if (!services.exists || services.fileName != filename) {
        errno = 2;
        return 101;
    }
    *fh = OpenTestHandle();
    return 0;
}

int CreateFileExclusive(const char* filename, int16_t* fh) {
    RecordCall(std::string("CreateFileExclusive(") + filename + ")");
    *fh = -1;
    if (services.createFails) {
        // The other copy's file appears before this call is refused, so an OpenFileShared that
        // follows can find it.
        if (services.madeByAnother) {
            services.fileName = filename;
            services.exists = true;
            services.data = ReferenceFileBytes(IsWindowed());
        }
        errno = 13;
        return 101;
    }
    // A file already there under this name keeps its bytes; only a new name or a missing file
    // starts empty.
    if (!services.exists || services.fileName != filename) {
        services.fileName = filename;
        services.exists = true;
        services.data.clear();
    }
    handles[1] = Handle{true, 0, false};
    *fh = EXCLUSIVE_HANDLE;
    return 0;
}

void CloseFile(int16_t fh) {
    Record("CloseFile", {fh});
    if (Handle* handle = Lookup(fh)) *handle = Handle{false, 0, false};
}

void DiscardFile(int16_t fh, const char* filename) {
    RecordCall("DiscardFile(" + std::to_string(fh) + "," + filename + ")");
    if (Handle* handle = Lookup(fh)) *handle = Handle{false, 0, false};
    // Only a matching name removes the file. The other handle stays open and then reads 0 bytes.
    if (services.fileName == filename) {
        services.exists = false;
        services.data.clear();
    }
}

int32_t RawSeek(int16_t fh, int32_t location) {
    Record("RawSeek", {fh, location});
    Outcome outcome = Next(OP_SEEK);
    Handle* handle = Lookup(fh);
    if (handle == nullptr || outcome.kind == OUTCOME_FAIL || location < 0) {
        errno = handle == nullptr ? 9 : SCRIPTED_ERRNO;
        return -1;
    }
    // A moved seek really changes the position, so the next read or write happens at the wrong
    // place too.
    handle->position = outcome.kind == OUTCOME_MOVE ? outcome.value : location;
    return handle->position;
}

int16_t RawRead(int16_t fh, void* buffer, uint16_t size) {
    Record("RawRead", {fh, size});
    Outcome outcome = Next(OP_READ);
    Handle* handle = Lookup(fh);
    if (handle == nullptr || outcome.kind == OUTCOME_FAIL) {
        errno = handle == nullptr ? 9 : SCRIPTED_ERRNO;
        return -1;
    }
    // Negative when a seek went past the end, hence the clamp. With 100 bytes, position 90 and
    // size 80, 10 are available and 10 are read.
    int32_t available = (int32_t)services.data.size() - handle->position;
    if (available < 0) available = 0;
    int32_t count = size < available ? size : available;
    if (outcome.kind == OUTCOME_COUNT && outcome.value < count) count = outcome.value;
    if (count > 0) memcpy(buffer, services.data.data() + handle->position, (size_t)count);
    handle->position += count;
    // Only the caller's buffer is changed; the stored byte stays good, so a second read gives the
    // true data.
    if (outcome.kind == OUTCOME_FLIP && outcome.value < count)
        static_cast<unsigned char*>(buffer)[outcome.value] ^= 0xFF;
    return (int16_t)(outcome.kind == OUTCOME_COUNT ? outcome.value : count);
}

int16_t RawWrite(int16_t fh, const void* buffer, uint16_t size) {
    Record("RawWrite", {fh, size});
    Outcome outcome = Next(OP_WRITE);
    Handle* handle = Lookup(fh);
    if (handle == nullptr || outcome.kind == OUTCOME_FAIL) {
        errno = handle == nullptr ? 9 : SCRIPTED_ERRNO;
        return -1;
    }
    int32_t count = size;
    if (outcome.kind == OUTCOME_COUNT && outcome.value < count) count = outcome.value;
    if (count < 0) count = 0;
    size_t end = (size_t)handle->position + (size_t)count;
    // Writing past the end fills the gap with zeros: 6 bytes at 2080 in an empty file make it 2086
    // long. Writing never shortens the file.
    if (services.data.size() < end) services.data.resize(end, 0);
    if (count > 0) memcpy(services.data.data() + handle->position, buffer, (size_t)count);
    handle->position += count;
    return (int16_t)(outcome.kind == OUTCOME_COUNT ? outcome.value : count);
}

int LockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    Record("LockRegion", {fh, (long)offset, (long)length});
    Outcome outcome = Next(OP_LOCK);
    Handle* handle = Lookup(fh);
    if (handle == nullptr || outcome.kind == OUTCOME_FAIL) return 1;
    // Offset and length are recorded but not compared: one held lock on either handle refuses
    // every further one, unless the outcome is a grant.
    if (outcome.kind != OUTCOME_GRANT &&
        (services.competitorHolds || handles[0].holdsLock || handles[1].holdsLock))
        return 1;
    handle->holdsLock = true;
    return 0;
}

// A scripted failure leaves holdsLock set, so the next normal lock is refused as well, until an
// unlock succeeds or the handle is closed.
int UnlockRegion(int16_t fh, uint32_t offset, uint32_t length) {
    Record("UnlockRegion", {fh, (long)offset, (long)length});
    Outcome outcome = Next(OP_UNLOCK);
    Handle* handle = Lookup(fh);
    if (handle == nullptr || outcome.kind == OUTCOME_FAIL) return 1;
    if (outcome.kind != OUTCOME_GRANT && !handle->holdsLock) return 1;
    handle->holdsLock = false;
    return 0;
}

int flushbuffers(void) {
    RecordCall("flushbuffers()");
    return 0;
}

int waitfretry(void) {
    RecordCall("waitfretry()");
    services.pauses++;
    // Runs before the engine goes on, so a callback that clears competitorHolds lets the next lock
    // attempt succeed.
    if (services.onPause) services.onPause(services.pauses);
    return 0;
}

// Asked after every pause; kept out of the record like the clock.
int StopRequested(void) { return services.stopRequested ? 1 : 0; }

void ReleaseTimeSlice(void) { RecordCall("ReleaseTimeSlice()"); }

int32_t GetHundredths(void) {
    RecordCall("GetHundredths()");
    return services.hundredths;
}

// The count starts again at midnight, and a day has 8640000 hundredths: from 8639900 to 100 the
// difference is -8639800, which becomes 200.
int32_t ElapsedHundredths(int32_t start, int32_t now) {
    int32_t elapsed = now - start;
    return elapsed < 0 ? elapsed + 8640000 : elapsed;
}

int KeyPressed(void) {
    RecordCall("KeyPressed()");
    return services.keys.empty() ? 0 : 1;
}

void ClearScreen(void) { RecordCall("ClearScreen()"); }

// Does not wait as a keyboard would: with no keys left it returns 0 at once. KeyPressed leaves the
// key in the queue, this takes it out.
int ReadKey(void) {
    RecordCall("ReadKey()");
    if (services.keys.empty()) return 0;
    int key = services.keys.front();
    services.keys.erase(services.keys.begin());
    return key;
}

void EchoChar(int c) { Record("EchoChar", {c}); }

// The clock and the log are asked on every log line; they stay out of the
// record so that a test's call list shows what the engine did to the file.
time_t CalendarTime(void) { return services.clock; }

int RandomNumber(void) {
    RecordCall("RandomNumber()");
    if (services.randoms.empty()) return 1;
    int value = services.randoms.front();
    services.randoms.erase(services.randoms.begin());
    return value;
}

void SeedRandom(unsigned int seed) { Record("SeedRandom", {(long)seed}); }

FILE* OpenTextAppend(const char* path) {
    // Tested before the count goes down: with 2 left, two opens pass and the third sets
    // logOpenFails, which then holds until the test clears it.
    if (services.logOpensLeft == 0) services.logOpenFails = true;
    if (services.logOpensLeft > 0) services.logOpensLeft--;
    if (services.logOpenFails) {
        errno = 2;  // as fopen leaves it for a missing directory
        return NULL;
    }
    // The log is a real file on disk, unlike the test file in memory.
    return fopen(path, "a");
}
