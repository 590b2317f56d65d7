// A table of rows turned, when the program is compiled, into an array by one
// of its columns. A lookup on a path that every lock cycle takes (the
// refused second lock's error) costs an index instead of a search, and the
// rows stay the one place where the mapping is written. The first row for a
// key counts; a key no row has gives 0.
#ifndef TARVEL_OS_TABLEINDEX_H
#define TARVEL_OS_TABLEINDEX_H

#include <type_traits>

template <const auto& rows, auto key, auto value>
struct TableIndex {
    using Value = std::remove_cvref_t<decltype(rows[0].*value)>;
    static constexpr int size = [] {
        int highest = 0;
        for (const auto& row : rows)
            if (static_cast<int>(row.*key) > highest) highest = static_cast<int>(row.*key);
        return highest + 1;
    }();
    Value byKey[size];
    constexpr TableIndex() : byKey() {
        for (const auto& row : rows)
            if (byKey[row.*key] == 0) byKey[row.*key] = row.*value;
    }
    constexpr Value operator[](long k) const { return k >= 0 && k < size ? byKey[k] : Value{}; }
};

#endif
