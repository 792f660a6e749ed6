// A table of fixed-size entries kept in the order of their first insert,
// with an index by key beside it: a lookup, an insert, a replace and a
// delete each cost the same in a full table as in an empty one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace standin {

// `KeyOf` gives an entry's key as a 64-bit number (the key's bytes packed).
template <typename Entry, uint64_t (*KeyOf)(const Entry &)>
class KeyedTable {
public:
    size_t size() const {
        return index_.size();
    }
    bool empty() const {
        return index_.empty();
    }

    Entry *find(const Entry &like) {
        const auto found = index_.find(KeyOf(like));
        return found == index_.end() ? nullptr : &slots_[found->second];
    }
    bool contains(const Entry &like) const {
        return index_.count(KeyOf(like)) != 0;
    }

    // Replaces the entry with the same key in its place, or appends.
    void put(const Entry &entry) {
        const auto [at, inserted] = index_.try_emplace(KeyOf(entry), slots_.size());
        if (inserted) {
            slots_.push_back(entry);
            live_.push_back(1);
        } else {
            slots_[at->second] = entry;
        }
    }

    // How many of `count` records at `records` have keys that the table
    // lacks, each key counted once: what a write of them would add.
    size_t new_keys(const uint8_t *records, size_t count) const {
        std::unordered_set<uint64_t> fresh;
        for (size_t i = 0; i < count; ++i) {
            Entry entry;
            memcpy(&entry, records + i * sizeof(Entry), sizeof entry);
            const uint64_t key = KeyOf(entry);
            if (index_.count(key) == 0) {
                fresh.insert(key);
            }
        }
        return fresh.size();
    }

    bool erase(const Entry &like) {
        const auto found = index_.find(KeyOf(like));
        if (found == index_.end()) {
            return false;
        }
        live_[found->second] = 0;
        index_.erase(found);
        ++dead_;
        compact_if_sparse();
        return true;
    }

    // Deletes every entry that `matches`; how many went.
    template <typename Match>
    size_t erase_if(Match matches) {
        size_t removed = 0;
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (live_[i] != 0 && matches(slots_[i])) {
                live_[i] = 0;
                index_.erase(KeyOf(slots_[i]));
                ++dead_;
                ++removed;
            }
        }
        compact_if_sparse();
        return removed;
    }

    void clear() {
        slots_.clear();
        live_.clear();
        index_.clear();
        dead_ = 0;
    }

    void reserve(size_t count) {
        slots_.reserve(count);
        live_.reserve(count);
        index_.reserve(count);
    }

    // Calls `visit` on each entry in the order of first insert.
    template <typename Visit>
    void for_each(Visit visit) const {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (live_[i] != 0) {
                visit(slots_[i]);
            }
        }
    }

    // The entries back to back, in order, into `out` (size() entries long).
    void copy_to(uint8_t *out) const {
        if (dead_ == 0) {
            if (!slots_.empty()) {
                memcpy(out, slots_.data(), slots_.size() * sizeof(Entry));
            }
            return;
        }
        for_each([&out](const Entry &entry) {
            memcpy(out, &entry, sizeof entry);
            out += sizeof entry;
        });
    }

private:
    // Holes are squeezed out once they outnumber the entries, so a delete
    // costs O(1) amortised and the table never holds more than twice its
    // entries.
    void compact_if_sparse() {
        if (dead_ <= index_.size() || dead_ < 64) {
            return;
        }
        size_t to = 0;
        for (size_t from = 0; from < slots_.size(); ++from) {
            if (live_[from] != 0) {
                slots_[to] = slots_[from];
                index_[KeyOf(slots_[to])] = to;
                ++to;
            }
        }
        slots_.resize(to);
        live_.assign(to, 1);
        dead_ = 0;
    }

    std::vector<Entry> slots_;
    std::vector<uint8_t> live_;
    std::unordered_map<uint64_t, size_t> index_;
    size_t dead_ = 0;
};

}  // namespace standin
