#!/usr/bin/python3
"""Small lock and coherence probe for a shared file, independent of the tester.

  probe.py init FILE                 write a zero counter
  probe.py count FILE N GO           wait for the file GO, then N times: lock
                                     byte 1 (waiting), read the counter, write
                                     it plus one, unlock; prints what it saw
  probe.py read FILE                 print the counter
  probe.py hold FILE READY RELEASE   lock byte 1, create READY, wait for
                                     RELEASE, unlock
  probe.py trylock FILE              one non-waiting lock request on byte 1:
                                     prints "granted" or "refused"
  probe.py cuthold FILE HELD S       lock byte 1 (waiting), create HELD, keep
                                     the lock S seconds, then as its holder
                                     read, write back what it read, fsync and
                                     unlock, and lock again without waiting;
                                     prints what each call gave

Locks are the kind the tester takes: open file description (OFD) locks on
one byte at offset 1. The file stays open for the whole count, so a client
that caches pages shows it as lost increments. With working locks and
coherent data the counter ends at the sum of all increments.
"""
import errno
import fcntl
import os
import struct
import sys
import time

RECORD = 16


def lock(fd, kind, wait):
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks).
    arg = struct.pack("hhqqi4x", kind, os.SEEK_SET, 1, 1, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK, arg)


def read_counter(fd):
    data = os.pread(fd, RECORD, 0)
    try:
        return int(data.decode("ascii").strip() or "0")
    except ValueError:
        return -1


def write_counter(fd, value):
    os.pwrite(fd, ("%15d\n" % value).encode("ascii"), 0)


def outcome(call):
    try:
        call()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def cut_hold(fd, held, seconds):
    """A holder that meets a cut: what its kernel gives it afterwards is
    what a database that held the lock would be told."""
    start = time.monotonic()
    lock(fd, fcntl.F_WRLCK, True)
    print("held after %.1f s" % (time.monotonic() - start), flush=True)
    open(held, "w").close()
    time.sleep(seconds)
    record = []
    print("read", outcome(lambda: record.append(os.pread(fd, RECORD, 0))), flush=True)
    print("write", outcome(lambda: os.pwrite(fd, record[0] if record else b"", 0)), flush=True)
    print("fsync", outcome(lambda: os.fsync(fd)), flush=True)
    print("unlock", outcome(lambda: lock(fd, fcntl.F_UNLCK, False)), flush=True)
    print("relock", outcome(lambda: lock(fd, fcntl.F_WRLCK, False)), flush=True)


def main(argv):
    cmd, path = argv[1], argv[2]
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    if cmd == "init":
        write_counter(fd, 0)
        os.fsync(fd)
    elif cmd == "read":
        print(read_counter(fd))
    elif cmd == "trylock":
        try:
            lock(fd, fcntl.F_WRLCK, False)
            print("granted")
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EACCES):
                raise
            print("refused")
    elif cmd == "hold":
        ready, release = argv[3], argv[4]
        lock(fd, fcntl.F_WRLCK, True)
        open(ready, "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.02)
        lock(fd, fcntl.F_UNLCK, False)
    elif cmd == "cuthold":
        cut_hold(fd, argv[3], float(argv[4]))
    elif cmd == "count":
        n, go = int(argv[3]), argv[4]
        deadline = time.monotonic() + 30
        while not os.path.exists(go) and time.monotonic() < deadline:
            time.sleep(0.01)
        went_back = 0  # reads lower than this copy's own last write
        last = 0
        start = time.monotonic()
        for _ in range(n):
            lock(fd, fcntl.F_WRLCK, True)
            value = read_counter(fd)
            if value < last:
                went_back += 1
            write_counter(fd, value + 1)
            last = value + 1
            lock(fd, fcntl.F_UNLCK, False)
        seconds = time.monotonic() - start
        print("cycles %d seconds %.2f went_back %d" % (n, seconds, went_back))
    else:
        sys.exit("unknown command " + cmd)
    os.close(fd)


if __name__ == "__main__":
    main(sys.argv)
