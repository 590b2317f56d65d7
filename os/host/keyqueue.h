// The look-ahead queue of keys that both consoles keep, the Linux one and the
// Windows one: a key check looks at the first key without taking it, so the
// key stays for whoever reads next.
#ifndef TARVEL_OS_HOST_KEYQUEUE_H
#define TARVEL_OS_HOST_KEYQUEUE_H

struct HostKeyQueue {
    static constexpr int kSize = 64;
    int keys[kSize];
    int first;
    int count;

    bool Empty() const { return count == 0; }
    bool Full() const { return count >= kSize; }
    // Callers look at Full first: a key past the end would overwrite the first.
    void Push(int key) {
        keys[(first + count) % kSize] = key;
        ++count;
    }
    int Peek() const { return keys[first]; }
    int Take() {
        int key = keys[first];
        first = (first + 1) % kSize;
        --count;
        return key;
    }
    bool Holds(int key) const {
        for (int i = 0; i < count; ++i)
            if (keys[(first + i) % kSize] == key) return true;
        return false;
    }
};

#endif
